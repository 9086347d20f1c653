window.TMScreens = window.TMScreens || {};
window.TM = { invoke: (cmd, args) => window.shellBridge.invoke(cmd, args) };
