// People: this device's identities with their profiles (the active one
// edited here), the contacts the core knows with their online state from
// the peer table, and the invitations waiting for the active identity. A
// person opens in the user card.
import { useEffect, useState } from "preact/hooks";
import { hexOf } from "../bridge/hash";
import { imageUrl } from "../bridge/media";
import { activeIdentity, identitiesOf, type IdentityEntry } from "../app/identity";
import { open, openAside } from "../app/navigation";
import { rpc } from "../app/rpc";
import { hx, shortId, text, type Row } from "../discussions/data";
import { PendingInvites } from "../discussions/PendingInvites";
import { t } from "../i18n";
import { OpenDashboardButton } from "../shell/OpenDashboard";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { Avatar, EmptyState } from "../ui/parts";
import "../workspaces/workspaces.css";

function useProfile(uid: string, changedAt: number): Row | undefined {
  const [profile, setProfile] = useState<Row | undefined>();
  useEffect(() => {
    let live = true;
    rpc("profile.get", [hx(uid)]).then(([e, d]) => live && setProfile(e === undefined && d && typeof d === "object" ? (d as Row) : undefined));
    return () => void (live = false);
  }, [uid, changedAt]);
  return profile;
}

function Person({ who, changedAt, online, active }: { who: IdentityEntry; changedAt: number; online?: boolean; active?: boolean }) {
  const profile = useProfile(who.uid, changedAt);
  const name = text(profile?.alias) || who.name || shortId(who.uid);
  const picture = hexOf((profile?.image as Row | undefined)?.hash);
  const status = who.own ? (active ? "self" : "other") : online ? "online" : "offline";
  return (
    <li class="ws-child">
      <button type="button" class="list-item" data-testid={`person-${who.uid}`} data-online={who.own ? undefined : String(!!online)} onClick={() => openAside("aside:UserCard", who.uid)}>
        <Avatar name={name} src={picture ? imageUrl(picture, "square100") : undefined} />
        <span class="list-item-main">
          <span class="list-item-title">{name}</span>
          <span class="list-item-meta">{profile?.status ? text(profile.status) : <code class="people-id">{shortId(who.uid)}</code>}</span>
        </span>
        {!who.own && <span class="status-dot" data-online={String(!!online)} aria-hidden="true" />}
        {(!who.own || active) && (
          <span class="badge" data-testid={`person-status-${who.uid}`}>
            {t("people.host.status", { status })}
          </span>
        )}
      </button>
    </li>
  );
}

export function PeoplePage() {
  const s = useAppState();
  const me = activeIdentity(s);
  const all = identitiesOf(s);
  const own = all.filter((i) => i.own);
  const contacts = all.filter((i) => !i.own);
  return (
    <div class="page" data-testid="people-page">
      <header class="ws-page-header">
        <div class="page-header">
          <h1>{t("action.nav.people.label")}</h1>
          <p class="text-muted">{t("action.nav.people.description")}</p>
        </div>
        <span class="spacer" />
        {contacts.length > 0 && <OpenDashboardButton testId="people-open-dashboard" />}
        {me && (
          <button type="button" class="btn" data-testid="people-edit-profile" onClick={() => open("modal:ProfileEdit")}>
            <Icon name="edit" size="sm" />
            {t("people.actions.editProfile")}
          </button>
        )}
      </header>
      {me && <PendingInvites uid={me.uid} changedAt={s.documentsChangedAt} />}
      <section class="ws-section">
        <h2 class="section-title">{t("people.sections.identities")}</h2>
        {own.length === 0 ? (
          <EmptyState icon="user" title={t("people.empty.noIdentities")} testId="people-no-identities">
            <OpenDashboardButton testId="people-identities-open-dashboard" primary />
          </EmptyState>
        ) : (
          <ul class="list card" data-testid="people-identities">
            {own.map((i) => (
              <Person who={i} changedAt={s.documentsChangedAt} active={i.uid === me?.uid} />
            ))}
          </ul>
        )}
      </section>
      <section class="ws-section">
        <h2 class="section-title">{t("people.sections.contacts")}</h2>
        {contacts.length === 0 ? (
          <EmptyState icon="users" title={t("people.empty.noContacts")} text={t("people.empty.findPeople")} testId="people-no-contacts">
            <OpenDashboardButton testId="people-contacts-open-dashboard" primary />
          </EmptyState>
        ) : (
          <ul class="list card" data-testid="people-contacts">
            {contacts.map((c) => (
              <Person who={c} changedAt={s.documentsChangedAt} online={s.onlineUsers.has(c.uid)} />
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
