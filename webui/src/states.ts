// The states of the UI and the top component of each: the app map is built
// from this table and from the components' source.
export const states = {
  shell: { kind: "shell", root: "App" },
  "view:getting-started": { kind: "view", root: "GettingStartedPage" },
  "modal:ProfileEdit": { kind: "modal", root: "ProfileEdit" },
  "view:settings": { kind: "view", root: "SettingsPage" },
  "view:gate": { kind: "view", root: "GatePage" },
  "modal:GateAskDialog": { kind: "modal", root: "GateAskDialog" },
} as const;

export type StateId = keyof typeof states;
