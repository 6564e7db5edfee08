// The login frame's behaviour: focus, the submit button's state, and the failure notices that the
// login check asks for through the query string.
(function () {
  'use strict';
  var form = document.getElementById('login-form');
  var user = form.elements.username;
  var password = form.elements.password;
  var submit = document.getElementById('submit');

  function updateSubmit() {
    if (user.value.length > 0) {
      submit.removeAttribute('disabled');
      submit.classList.add('active');
    } else {
      submit.setAttribute('disabled', 'disabled');
      submit.classList.remove('active');
    }
  }

  user.focus();
  updateSubmit();
  user.addEventListener('keyup', updateSubmit);
  password.addEventListener('keyup', updateSubmit);

  var query = window.location.search.replace(/^\?/, '');
  if (query === 'failed') {
    document.getElementById('notification-failed-login').classList.add('show');
  } else if (query === 'locked') {
    document.getElementById('notification-failed-locked').classList.add('show');
    user.disabled = true;
    password.disabled = true;
  }

  // A browser that fills in saved credentials raises no key event.
  var checks = 0;
  var autofill = window.setInterval(function () {
    updateSubmit();
    checks += 1;
    if (user.value.length > 0 || checks >= 50) {
      window.clearInterval(autofill);
    }
  }, 100);
})();
