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
  "view:channels": { kind: "view", root: "ChannelsPage" },
  "aside:ChannelDetail": { kind: "aside", root: "ChannelDetail" },
  "aside:VideoPost": { kind: "aside", root: "VideoPost" },
  "modal:VideoViewer": { kind: "modal", root: "VideoViewer" },
  "modal:VideoPostComposer": { kind: "modal", root: "VideoPostComposer" },
  "modal:ChannelComposer": { kind: "modal", root: "ChannelComposer" },
  "aside:ContinueWatching": { kind: "aside", root: "ContinueWatching" },
  "aside:Subscriptions": { kind: "aside", root: "Subscriptions" },
  "view:discover": { kind: "view", root: "DiscoverPage" },
} as const;

export type StateId = keyof typeof states;
