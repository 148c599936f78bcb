#pragma once
// A visitor made of one lambda per alternative of a variant, for std::visit:
//
//   std::visit(overloaded{[](const A&) {...}, [](const B&) {...}}, v);
//
// With no catch-all (auto) lambda among them, a variant that gains an alternative no lambda takes
// does not compile, which is the point: every alternative is answered where it is visited.

namespace tovek {

template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace tovek
