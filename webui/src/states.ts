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
  "view:albums": { kind: "view", root: "AlbumsPage" },
  "view:music": { kind: "view", root: "MusicPage" },
  "view:presentations": { kind: "view", root: "PresentationsPage" },
  "modal:ImageViewer": { kind: "modal", root: "ImageViewer" },
  "modal:PresentationViewer": { kind: "modal", root: "PresentationViewer" },
  "aside:Transfer": { kind: "aside", root: "Transfer" },
} as const;

export type StateId = keyof typeof states;
