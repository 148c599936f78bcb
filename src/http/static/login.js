// The login page: put the cursor in the user name, and refuse a name that is only blanks.
(function () {
  function start() {
    var form = document.forms[0];
    var field = form && form.elements["USERID"];
    if (!field) return;
    field.focus();
    field.select();
    var message = document.getElementById("error-message");
    function check(event) {
      var value = field.value.trim();
      if (value !== "") {
        field.value = value;
        if (message) message.style.display = "none";
      } else if (event) {
        event.preventDefault();
        if (message) message.style.display = "block";
      }
    }
    check();
    var login = document.getElementById("login-form");
    if (login) login.addEventListener("submit", check);
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
