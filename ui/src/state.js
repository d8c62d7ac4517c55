// The panel's one state object. Feature modules keep their own extra state; this holds what the
// Home section, the refresh loop and several features share.
export const state = {
  daemonOk: false,
  daemonStatus: null,
  consoleStatus: null,
  consoleConfig: null,
  consoleError: null,
  doctorReport: null,
  busy: false,
  connectStartedAt: null,
  autoOpenConsole: true,
  firstAdminPassword: null,
  passwordShown: false,
  accountEmail: null,
  consoleAutoStarting: false,
  consoleAutoStartTried: false,
};
