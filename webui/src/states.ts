// The states of the UI and the top component of each: the app map is built
// from this table and from the components' source.
export const states = {
  shell: { kind: "shell", root: "App" },
  "view:getting-started": { kind: "view", root: "GettingStartedPage" },
  "modal:ProfileEdit": { kind: "modal", root: "ProfileEdit" },
  "view:discussion": { kind: "view", root: "DiscussionPage" },
  "modal:DiscussionComposer": { kind: "modal", root: "DiscussionComposer" },
  "modal:Composer": { kind: "modal", root: "Composer" },
  "modal:MembersPanel": { kind: "modal", root: "MembersPanel" },
  "modal:DirectAddModal": { kind: "modal", root: "DirectAddModal" },
  "modal:InviteModal": { kind: "modal", root: "InviteModal" },
  "aside:DiscussionDetail": { kind: "aside", root: "DiscussionDetail" },
  "aside:Comments": { kind: "aside", root: "Comments" },
  "aside:UserCard": { kind: "aside", root: "UserCard" },
  "view:settings": { kind: "view", root: "SettingsPage" },
  "view:gate": { kind: "view", root: "GatePage" },
  "modal:GateAskDialog": { kind: "modal", root: "GateAskDialog" },
  "view:workspaces": { kind: "view", root: "WorkspacesPage" },
  "aside:WorkspaceDetail": { kind: "aside", root: "WorkspaceDetail" },
  "modal:WorkspaceComposer": { kind: "modal", root: "WorkspaceComposer" },
  "modal:TransferOwnership": { kind: "modal", root: "TransferOwnership" },
  "modal:AlwaysOnPanel": { kind: "modal", root: "AlwaysOnPanel" },
  "modal:WorkspaceRules": { kind: "modal", root: "WorkspaceRules" },
  "modal:WorkspacePublicComposer": { kind: "modal", root: "WorkspacePublicComposer" },
  "view:people": { kind: "view", root: "PeoplePage" },
} as const;

export type StateId = keyof typeof states;
