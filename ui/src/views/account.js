// The account card on the Settings section, the sign-in form of the Home section's gate, and the
// About card.
import { byId, setShown, setText } from '../dom.js';
import { aboutLine, engineVersion } from '../selectors.js';
import { drawOnChange } from './draw.js';

const FORMS = {
  settings: {
    email: 'auth-email-input',
    password: 'auth-password-input',
    button: 'btn-login',
    error: 'auth-error',
  },
  gate: { email: 'home-email', password: 'home-password', button: 'btn-home-login', error: 'gate-error' },
};

export function mountAccount(store, { signIn, signOut, openClaimPage }) {
  drawOnChange(store, (s) => [s.accountEmail], ({ accountEmail: email }) => {
    setShown('auth-done', Boolean(email));
    setShown('auth-form', !email);
    byId('auth-email').textContent = email ? String(email) : '';
  });
  drawOnChange(store, (s) => [s.signingIn], ({ signingIn }) => {
    for (const [form, { button }] of Object.entries(FORMS)) {
      byId(button).disabled = signingIn[form];
      byId(button).textContent = signingIn[form] ? '登录中…' : '登录';
    }
  });
  drawOnChange(store, (s) => [s.signInError], ({ signInError }) => {
    for (const [form, { error }] of Object.entries(FORMS)) {
      const text = signInError[form];
      setShown(error, Boolean(text));
      setText(error, text ? String(text) : '');
    }
  });
  drawOnChange(store, (s) => [s.gateFormResets], () => {
    byId(FORMS.gate.password).value = '';
  });
  drawOnChange(store, (s) => [s.platform, s.appVersion], (s) => {
    byId('about-app').textContent = aboutLine(s);
  });
  drawOnChange(store, (s) => [engineVersion(s)], (s) => {
    const version = engineVersion(s);
    if (version) byId('about-version').textContent = version;
  });

  for (const [form, ids] of Object.entries(FORMS)) {
    const submit = () => signIn(form, byId(ids.email).value, byId(ids.password).value);
    byId(ids.button).addEventListener('click', () => submit());
    byId(ids.password).addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.isComposing) return;
      event.preventDefault();
      submit();
    });
  }
  byId('btn-logout').addEventListener('click', () => signOut());
  byId('link-claim').addEventListener('click', (event) => {
    event.preventDefault();
    openClaimPage();
  });
}
