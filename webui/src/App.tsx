// The frame around every view: the splash until the connection is ready,
// then the top bar, the navigation, the banners, the current view and the
// open dialog; toasts above everything.
import { useEffect } from "preact/hooks";
import { VIEWS } from "./app/navigation";
import { Comments } from "./asides/Comments";
import { DiscussionDetail } from "./asides/DiscussionDetail";
import { UserCard } from "./asides/UserCard";
import { Transfer } from "./asides/Transfer";
import { Composer } from "./modals/Composer";
import { DirectAddModal } from "./modals/DirectAddModal";
import { DiscussionComposer } from "./modals/DiscussionComposer";
import { GateAskDialog } from "./modals/GateAskDialog";
import { ImageViewer } from "./modals/ImageViewer";
import { PresentationViewer } from "./modals/PresentationViewer";
import { InviteModal } from "./modals/InviteModal";
import { MembersPanel } from "./modals/MembersPanel";
import { ProfileEdit } from "./modals/ProfileEdit";
import { ConnectionBanner, SyncStops } from "./shell/Banners";
import { installFrameEvents, reportViewing } from "./shell/events";
import { Sidebar } from "./shell/Sidebar";
import { Splash } from "./shell/Splash";
import { TopBar } from "./shell/TopBar";
import { useAppState, useLocale } from "./ui/hooks";
import { Toasts } from "./ui/Toasts";
import { DiscussionPage } from "./views/DiscussionPage";
import { GatePage } from "./views/GatePage";
import { AlbumsPage } from "./views/AlbumsPage";
import { MusicPage } from "./views/MusicPage";
import { PresentationsPage } from "./views/PresentationsPage";
import { GettingStartedPage } from "./views/GettingStartedPage";
import { NoView } from "./views/NoView";
import { SettingsPage } from "./views/SettingsPage";

function CurrentView({ view }: { view: string }) {
  switch (view) {
    case "getting-started":
      return <GettingStartedPage />;
    case "discussion":
      return <DiscussionPage />;
    case "settings":
      return <SettingsPage />;
    case "gate":
      return <GatePage />;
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
        <div class="app">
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
          {state.aside === "aside:Transfer" && <Transfer />}
          {state.modal === "modal:ProfileEdit" && <ProfileEdit />}
          {state.modal === "modal:DiscussionComposer" && <DiscussionComposer />}
          {state.modal === "modal:Composer" && <Composer />}
          {state.modal === "modal:MembersPanel" && <MembersPanel />}
          {state.modal === "modal:DirectAddModal" && <DirectAddModal />}
          {state.modal === "modal:InviteModal" && <InviteModal />}
          {state.modal === "modal:ImageViewer" && <ImageViewer />}
          {state.modal === "modal:PresentationViewer" && <PresentationViewer />}
          {state.gateAsk !== undefined && state.gateAsk !== null && <GateAskDialog />}
        </div>
      )}
      <Toasts />
    </div>
  );
}
