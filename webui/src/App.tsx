// The frame around every view: the splash until the connection is ready,
// then the top bar, the navigation, the banners, the current view and the
// open dialog; toasts above everything.
import { useEffect } from "preact/hooks";
import { VIEWS } from "./app/navigation";
import { ChannelDetail } from "./asides/ChannelDetail";
import { Comments } from "./asides/Comments";
import { ContinueWatching } from "./asides/ContinueWatching";
import { Subscriptions } from "./asides/Subscriptions";
import { VideoPost } from "./asides/VideoPost";
import { DiscussionDetail } from "./asides/DiscussionDetail";
import { UserCard } from "./asides/UserCard";
import { ChannelComposer } from "./modals/ChannelComposer";
import { WorkspaceDetail } from "./asides/WorkspaceDetail";
import { Transfer } from "./asides/Transfer";
import { Composer } from "./modals/Composer";
import { CrossPostDialog } from "./modals/CrossPostDialog";
import { DirectAddModal } from "./modals/DirectAddModal";
import { DiscussionComposer } from "./modals/DiscussionComposer";
import { GateAskDialog } from "./modals/GateAskDialog";
import { ImageViewer } from "./modals/ImageViewer";
import { PresentationViewer } from "./modals/PresentationViewer";
import { InviteModal } from "./modals/InviteModal";
import { MembersPanel } from "./modals/MembersPanel";
import { NewForumDialog } from "./modals/NewForumDialog";
import { NewPostDialog } from "./modals/NewPostDialog";
import { ProfileEdit } from "./modals/ProfileEdit";
import { QuickSheet } from "./modals/QuickSheet";
import { VideoPostComposer } from "./modals/VideoPostComposer";
import { VideoViewer } from "./modals/VideoViewer";
import { AlwaysOnPanel } from "./modals/AlwaysOnPanel";
import { TransferOwnership } from "./modals/TransferOwnership";
import { WorkspaceComposer } from "./modals/WorkspaceComposer";
import { WorkspacePublicComposer } from "./modals/WorkspacePublicComposer";
import { WorkspaceRules } from "./modals/WorkspaceRules";
import { ConnectionBanner, SyncStops } from "./shell/Banners";
import { installFrameEvents, reportViewing } from "./shell/events";
import { Sidebar } from "./shell/Sidebar";
import { Splash } from "./shell/Splash";
import { TopBar } from "./shell/TopBar";
import { useAppState, useLocale } from "./ui/hooks";
import { Toasts } from "./ui/Toasts";
import { ChannelsPage } from "./views/ChannelsPage";
import { DiscoverPage } from "./views/DiscoverPage";
import { DiscussionPage } from "./views/DiscussionPage";
import { ForumsPage } from "./views/ForumsPage";
import { GatePage } from "./views/GatePage";
import { AlbumsPage } from "./views/AlbumsPage";
import { MusicPage } from "./views/MusicPage";
import { PresentationsPage } from "./views/PresentationsPage";
import { GettingStartedPage } from "./views/GettingStartedPage";
import { NoView } from "./views/NoView";
import { SettingsPage } from "./views/SettingsPage";
import { PeoplePage } from "./views/PeoplePage";
import { WorkspacesPage } from "./views/WorkspacesPage";

function CurrentView({ view }: { view: string }) {
  switch (view) {
    case "getting-started":
      return <GettingStartedPage />;
    case "discussion":
      return <DiscussionPage />;
    case "forums":
      return <ForumsPage />;
    case "settings":
      return <SettingsPage />;
    case "channels":
      return <ChannelsPage />;
    case "discover":
      return <DiscoverPage />;
    case "gate":
      return <GatePage />;
    case "workspaces":
      return <WorkspacesPage />;
    case "people":
      return <PeoplePage />;
    case "albums":
      return <AlbumsPage />;
    case "music":
      return <MusicPage />;
    case "presentations":
      return <PresentationsPage />;
    default:
      return <NoView view={VIEWS.find((v) => v.id === view)} />;
  }
}

export function App() {
  const state = useAppState();
  // Every text follows the language: the whole tree renders again.
  const locale = useLocale();
  useEffect(() => installFrameEvents(), []);
  useEffect(() => reportViewing(state), [state.ready, state.view, state.openDiscussion]);

  return (
    <div id="app-root" data-testid="app-shell" data-locale={locale} style={{ height: "100%" }}>
      {!state.ready ? (
        <Splash failed={!state.connecting} />
      ) : (
        <div class={state.aside ? "app with-aside" : "app"}>
          <TopBar />
          <Sidebar />
          <main class="main">
            <ConnectionBanner />
            <SyncStops />
            <div class="view" data-testid={`view-${state.view}`}>
              <CurrentView view={state.view} />
            </div>
          </main>
          {state.aside === "aside:DiscussionDetail" && <DiscussionDetail />}
          {state.aside === "aside:Comments" && <Comments />}
          {state.aside === "aside:UserCard" && <UserCard />}
          {state.aside === "aside:ChannelDetail" && <ChannelDetail />}
          {state.aside === "aside:VideoPost" && <VideoPost />}
          {state.aside === "aside:ContinueWatching" && <ContinueWatching />}
          {state.aside === "aside:Subscriptions" && <Subscriptions />}
          {state.aside === "aside:WorkspaceDetail" && <WorkspaceDetail />}
          {state.aside === "aside:Transfer" && <Transfer />}
          {state.modal === "modal:ProfileEdit" && <ProfileEdit />}
          {state.modal === "modal:DiscussionComposer" && <DiscussionComposer />}
          {state.modal === "modal:Composer" && <Composer />}
          {state.modal === "modal:MembersPanel" && <MembersPanel />}
          {state.modal === "modal:DirectAddModal" && <DirectAddModal />}
          {state.modal === "modal:InviteModal" && <InviteModal />}
          {state.modal === "modal:QuickSheet" && <QuickSheet />}
          {state.modal === "modal:CrossPostDialog" && <CrossPostDialog />}
          {state.modal === "modal:NewPostDialog" && <NewPostDialog />}
          {state.modal === "modal:NewForumDialog" && <NewForumDialog />}
          {state.modal === "modal:ChannelComposer" && <ChannelComposer />}
          {state.modal === "modal:VideoPostComposer" && <VideoPostComposer />}
          {state.modal === "modal:VideoViewer" && <VideoViewer />}
          {state.modal === "modal:WorkspaceComposer" && <WorkspaceComposer />}
          {state.modal === "modal:TransferOwnership" && <TransferOwnership />}
          {state.modal === "modal:AlwaysOnPanel" && <AlwaysOnPanel />}
          {state.modal === "modal:WorkspaceRules" && <WorkspaceRules />}
          {state.modal === "modal:WorkspacePublicComposer" && <WorkspacePublicComposer />}
          {state.modal === "modal:ImageViewer" && <ImageViewer />}
          {state.modal === "modal:PresentationViewer" && <PresentationViewer />}
          {state.gateAsk !== undefined && state.gateAsk !== null && <GateAskDialog />}
        </div>
      )}
      <Toasts />
    </div>
  );
}
