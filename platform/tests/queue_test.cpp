// Message queues across threads and processes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "jurixlib.h"
#include "support.hpp"

namespace {

using jurix::test::Child;
using jurix::test::DataDir;
using jurix::test::init_platform;
using jurix::test::jurixadm;

// Reads until the queue is empty; answers the messages in the order taken.
std::vector<std::string> drain(JHANDLE queue) {
  std::vector<std::string> got;
  // Large enough for the longest message, so JERR_MQ_BUFFER cannot keep a message stuck at the
  // head of the queue.
  char buf[JURIX_MQ_MAX_MESSAGE];
  for (;;) {
    uint16_t len = 0;
    const JSTATUS s = jurix_mq_get(queue, buf, sizeof buf, 0, 0, &len);
    if (s == JERR_MQ_EMPTY) return got;
    EXPECT_EQ(s, 0);
    // Any other error ends the loop as well; going on could repeat the same failing call for ever.
    if (s != 0) return got;
    // Built from the length, since messages are bytes and need not end in a zero.
    got.emplace_back(buf, len);
  }
}

// Two threads of one process each read from their own handle; answers what each got.
std::vector<std::string> read_with_two_threads(const char* name) {
  std::mutex lock;
  std::vector<std::string> all;
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&] {
      JHANDLE q = 0;
      EXPECT_EQ(jurix_mq_open(name, 0, &q), 0);
      // Both threads drain without holding the lock, so their reads can overlap. The lock guards
      // the merging of the results alone.
      auto got = drain(q);
      jurix_mq_close(q, 0);
      std::lock_guard g(lock);
      all.insert(all.end(), got.begin(), got.end());
    });
  for (auto& r : readers) r.join();
  return all;
}

TEST(Queue, EachMessageIsTakenByExactlyOneReader) {
  DataDir dir;
  constexpr int kMessages = 600;
  // The owner fills its queue, then it and a second process read it, two threads each.
  Child owner(dir.path(), [&](Child& self) {
    EXPECT_EQ(init_platform("/bin/Owner"), 0);
    EXPECT_EQ(jurix_mq_create("MQ$Owner", 0, 0), 0);
    // Held open until the end. A queue goes with its owner's last handle, so without this one the
    // owner's readers could remove it on closing, while the other process is still opening or
    // reading it.
    JHANDLE keep = 0;
    EXPECT_EQ(jurix_mq_open("mq$owner", 0, &keep), 0);
    for (int i = 0; i < kMessages; ++i) {
      const std::string m = "message " + std::to_string(i);
      EXPECT_EQ(jurix_mq_put("MQ$Owner", m.data(), static_cast<uint16_t>(m.size())), 0);
    }
    self.send("filled");
    self.receive();
    auto got = read_with_two_threads("MQ$Owner");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before "done" is sent.
    std::ofstream(dir.file("owner.txt")) << [&] {
      std::string s;
      for (auto& m : got) s += m + "\n";
      return s;
    }();
    // The owner then waits again, and the parent lets it go on only after the other process has
    // exited.
    self.send("done");
    self.receive();
    jurix_mq_close(keep, 0);
    jurix_term();
    return 0;
  });
  ASSERT_EQ(owner.expect(), "filled");
  Child other(dir.path(), [&](Child& self) {
    EXPECT_EQ(init_platform(), 0);
    self.receive();
    auto got = read_with_two_threads("MQ$OWNER");
    std::ofstream(dir.file("other.txt")) << [&] {
      std::string s;
      for (auto& m : got) s += m + "\n";
      return s;
    }();
    return 0;
  });
  // Both processes are waiting at this point and are released together, so that they compete for
  // the same messages.
  owner.tell("go");
  other.tell("go");
  ASSERT_EQ(owner.expect(), "done");
  EXPECT_EQ(other.wait(), 0);
  owner.tell("end");
  EXPECT_EQ(owner.wait(), 0);

  // A multiset keeps duplicates, so a message handed out twice is counted as 2.
  std::multiset<std::string> taken;
  for (const char* f : {"owner.txt", "other.txt"}) {
    std::istringstream in(dir.read(f));
    for (std::string l; std::getline(in, l);) taken.insert(l);
  }
  // With the loop below this rules out both loss and repetition: 600 entries, and each of the 600
  // expected texts found once.
  EXPECT_EQ(taken.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i)
    EXPECT_EQ(taken.count("message " + std::to_string(i)), 1u) << i;
}

TEST(Queue, EmptyBufferAndHandleAnswers) {
  DataDir dir;
  Child child(dir.path(), [&](Child&) {
    EXPECT_EQ(init_platform("/bin/Answers"), 0);
    EXPECT_EQ(jurix_mq_create("MQ$Answers", 0, 0), 0);
    EXPECT_EQ(jurix_mq_create("mq$answers", 0, 0), JERR_MQ_EXISTS) << "names ignore case";
    JHANDLE q = 0;
    EXPECT_EQ(jurix_mq_open("MQ$Answers", 0, &q), 0);
    char buf[16];
    // Starts at 99 so that the 0 checked below must have been written by the calls that found the
    // queue empty.
    uint16_t len = 99;
    EXPECT_EQ(jurix_mq_get(q, buf, sizeof buf, 0, 0, &len), JERR_MQ_EMPTY);
    // The same call in the same state, now compared with the plain number, which pins
    // JERR_MQ_EMPTY to 1124.
    EXPECT_EQ(jurix_mq_get(q, buf, sizeof buf, 0, 0, &len), 1124);
    EXPECT_EQ(len, 0);

    const std::string big(40, 'x');
    EXPECT_EQ(jurix_mq_put("MQ$Answers", big.data(), static_cast<uint16_t>(big.size())), 0);
    // 40 bytes do not fit into 16. The message is neither cut nor dropped, so a caller can try
    // again with a larger buffer.
    EXPECT_EQ(jurix_mq_get(q, buf, sizeof buf, 0, 0, &len), JERR_MQ_BUFFER);
    char large[64];
    EXPECT_EQ(jurix_mq_get(q, large, sizeof large, 0, 0, &len), 0) << "the message stayed";
    EXPECT_EQ(std::string(large, len), big);
    EXPECT_EQ(jurix_mq_put("MQ$Answers", "", 0), 0);
    // The length is 0 here as it is for an empty queue; the status alone tells the two apart.
    EXPECT_EQ(jurix_mq_get(q, buf, sizeof buf, 0, 0, &len), 0);
    EXPECT_EQ(len, 0) << "an empty message is a message";

    const std::string too_long(JURIX_MQ_MAX_MESSAGE + 1, 'x');
    EXPECT_EQ(jurix_mq_put("MQ$Answers", too_long.data(), static_cast<uint16_t>(too_long.size())),
              JERR_MQ_TOO_LONG);
    EXPECT_EQ(jurix_mq_create("MQ$Small", 2, 0), 0);
    EXPECT_EQ(jurix_mq_put("MQ$Small", "1", 1), 0);
    EXPECT_EQ(jurix_mq_put("MQ$Small", "2", 1), 0);
    EXPECT_EQ(jurix_mq_put("MQ$Small", "3", 1), JERR_MQ_FULL) << "the quota counts messages";

    EXPECT_EQ(jurix_mq_open("MQ$Nobody", 0, &q), JERR_MQ_NOT_FOUND);
    // q held a good handle before this. A failed open overwrites it with 0, so the old value
    // cannot be used by mistake.
    EXPECT_EQ(q, 0u);
    EXPECT_EQ(jurix_mq_put("MQ$Nobody", "x", 1), JERR_MQ_NOT_FOUND);
    EXPECT_EQ(jurix_mq_get(0, buf, sizeof buf, 0, 0, &len), JERR_BAD_HANDLE);
    const JHANDLE line = jurix_status_line_create("Answers");
    // Queues and status lines share the type JHANDLE, so the compiler cannot catch a mix-up; the
    // kind is checked when the call is made.
    EXPECT_EQ(jurix_mq_get(line, buf, sizeof buf, 0, 0, &len), JERR_BAD_HANDLE) << "foreign kind";
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
}

TEST(Queue, QueueGoesWithItsOwnersLastHandle) {
  DataDir dir;
  Child child(dir.path(), [&](Child& self) {
    EXPECT_EQ(init_platform("/bin/Closer"), 0);
    EXPECT_EQ(jurix_mq_create("MQ$Closer", 0, 0), 0);
    JHANDLE a = 0, b = 0;
    EXPECT_EQ(jurix_mq_open("MQ$Closer", 0, &a), 0);
    EXPECT_EQ(jurix_mq_open("MQ$Closer", 0, &b), 0);
    jurix_mq_close(a, 0);
    jurix_mq_close(a, 0);  // stale: ignored, and must not count as the last close
    char buf[8];
    uint16_t len;
    EXPECT_EQ(jurix_mq_get(a, buf, sizeof buf, 0, 0, &len), JERR_BAD_HANDLE);
    // The other handle still works, so neither the first close nor the stale one took the queue
    // away.
    EXPECT_EQ(jurix_mq_get(b, buf, sizeof buf, 0, 0, &len), JERR_MQ_EMPTY);
    jurix_mq_close(b, 0);
    // After b is closed no handle is left, and the name is gone although the owning process is
    // still running.
    EXPECT_EQ(jurix_mq_open("MQ$Closer", 0, &a), JERR_MQ_NOT_FOUND);
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
}

TEST(Queue, SecondLiveOwnerIsRefusedAndADeadOwnersQueueIsTakenOver) {
  DataDir dir;
  {
    Child first(dir.path(), [&](Child& self) {
      EXPECT_EQ(init_platform("/bin/Tovek"), 0);
      EXPECT_EQ(jurix_mq_create("MQ$Tovek", 0, 0), 0);
      JHANDLE q = 0;
      EXPECT_EQ(jurix_mq_open("MQ$Tovek", 0, &q), 0);
      self.send("ready");
      self.receive();
      _exit(0);  // dies without closing anything, as a crash would
      return 0;
    });
    ASSERT_EQ(first.expect(), "ready");
    // Put into the first owner's queue and never read by it; the third process checks that it does
    // not inherit this message.
    ASSERT_EQ(jurixadm(dir.path(), {"tell", "Tovek", "left", "behind"}).exit_code, 0);

    Child second(dir.path(), [&](Child&) {
      EXPECT_EQ(init_platform("/bin/Tovek"), 0);
      // The first process is alive and waiting, so its name is taken, in whatever case it is
      // written.
      EXPECT_EQ(jurix_mq_create("MQ$TOVEK", 0, 0), JERR_MQ_EXISTS);
      return 0;
    });
    // Has to finish before the first process is told to die, or this one might take over the dead
    // owner's queue instead of being refused.
    EXPECT_EQ(second.wait(), 0);
    first.tell("die");
    EXPECT_EQ(first.wait(), 0);
  }
  const auto gone = jurixadm(dir.path(), {"tell", "tovek", "hello"});
  EXPECT_NE(gone.exit_code, 0);
  EXPECT_NE(gone.err.find("not running"), std::string::npos) << gone.err;

  Child third(dir.path(), [&](Child& self) {
    EXPECT_EQ(init_platform("/bin/Tovek"), 0);
    EXPECT_EQ(jurix_mq_create("MQ$Tovek", 0, 0), 0);
    JHANDLE q = 0;
    EXPECT_EQ(jurix_mq_open("MQ$Tovek", 0, &q), 0);
    EXPECT_TRUE(drain(q).empty()) << "messages to the dead owner are not handed to the new one";
    // Sent only after the queue was found empty, so the message below cannot be mistaken for one
    // left behind.
    self.send("ready");
    self.receive();
    EXPECT_EQ(drain(q), std::vector<std::string>{"show   spaced"});
    return 0;
  });
  ASSERT_EQ(third.expect(), "ready");
  // The arguments are joined with one space between neighbours, and the two empty ones count: that
  // makes three spaces between "show" and "spaced".
  EXPECT_EQ(jurixadm(dir.path(), {"tell", "TOVEK", "show", "", "", "spaced"}).exit_code, 0);
  third.tell("go");
  EXPECT_EQ(third.wait(), 0);
}

TEST(Queue, MessagesAreBytesAsTheSenderWroteThem) {
  DataDir dir;
  Child child(dir.path(), [&](Child& self) {
    EXPECT_EQ(init_platform("/bin/Raw"), 0);
    EXPECT_EQ(jurix_mq_create("MQ$Raw", 0, 0), 0);
    JHANDLE q = 0;
    EXPECT_EQ(jurix_mq_open("MQ$Raw", 0, &q), 0);
    self.send("ready");
    self.receive();
    // The three bytes after "show" are not valid UTF-8 and must arrive unchanged. "Grüße" comes as
    // the UTF-8 it was sent in, not as JMBCS, and the order is that of sending.
    EXPECT_EQ(drain(q), (std::vector<std::string>{"cache show \xff\xfe\x80", "Grüße"}));
    return 0;
  });
  ASSERT_EQ(child.expect(), "ready");
  EXPECT_EQ(jurixadm(dir.path(), {"tell", "raw", "cache", "show", "\xff\xfe\x80"}).exit_code, 0);
  EXPECT_EQ(jurixadm(dir.path(), {"tell", "raw", "Grüße"}).exit_code, 0);
  // Sent after both tell commands have ended, so the child's single drain finds both messages.
  child.tell("go");
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
