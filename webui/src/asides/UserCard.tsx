// A person (the panel's subject): their profile and identity, online or
// not, and the way to a direct discussion with them, found among this
// identity's discussions or made.
import { useEffect, useState } from "preact/hooks";
import { hexOf } from "../bridge/hash";
import { imageUrl } from "../bridge/media";
import { activeIdentity, uidBytes } from "../app/identity";
import { openDiscussion } from "../app/navigation";
import { rpc } from "../app/rpc";
import { hx, list, membersOf, shortId, text, type Row } from "../discussions/data";
import { addDocument } from "../forms/documents";
import { useSchemaForm } from "../forms/SchemaForm";
import { newDocumentBase } from "../forms/schema";
import { t } from "../i18n";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { Avatar, SkeletonList, Spinner } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";
import { Aside } from "./Aside";

export function UserCard() {
  const s = useAppState();
  const me = activeIdentity(s);
  const uid = s.subject;
  const form = useSchemaForm("discussion");
  const [profile, setProfile] = useState<Row | null | undefined>();
  const [identity, setIdentity] = useState<Row | undefined>();
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (!uid) return;
    setProfile(undefined);
    rpc("profile.get", [hx(uid)]).then(([e, d]) => setProfile(e === undefined && d && typeof d === "object" ? (d as Row) : null));
    rpc("identity.get", [hx(uid)]).then(([e, d]) => setIdentity(e === undefined && d && typeof d === "object" ? (d as Row) : undefined));
  }, [uid, s.documentsChangedAt]);

  const name = text(profile?.alias) || text(identity?.name) || (uid ? shortId(uid) : "");
  const picture = hexOf((profile?.image as Row | undefined)?.hash);
  const self = uid === me?.uid;

  // The discussion of exactly these two, without a parent; else a new one.
  const message = async () => {
    if (!me || !uid || !form.spec) return;
    setBusy(true);
    const mine = await list("discussion.list", [uidBytes(me.uid), { limit: 500 }]);
    const found = mine.find((d) => {
      const m = membersOf(d).map((x) => x.uid);
      return !d.parent && m.length === 2 && m.includes(uid) && m.includes(me.uid);
    });
    if (found) {
      setBusy(false);
      return openDiscussion(hexOf(found.hash)!);
    }
    const r = await addDocument(me.uid, "discussion", {
      ...newDocumentBase(form.spec),
      name,
      members: [
        { userId: uidBytes(me.uid), role: "admin" },
        { userId: uidBytes(uid), role: "admin" },
      ],
      // Shared with its two members, or it never reaches the other's device.
      share: { users: { [me.uid]: {}, [uid]: {} } },
    });
    setBusy(false);
    if (!r.ok) return showToast({ kind: "error", text: msg("discussion.composer.createFailed", { error: errorText(r.error) }) });
    const h = hexOf(r.data);
    if (h) openDiscussion(h);
  };

  return (
    <Aside title={t("userCard.title")} testId="user-card">
      {profile === undefined ? (
        <SkeletonList rows={2} />
      ) : (
        <div class="stack user-card">
          <div class="user-card-head">
            <Avatar size="xl" name={name} src={picture ? imageUrl(picture, "square100") : undefined} />
            <h3 class="detail-name" data-testid="user-card-name">{name}</h3>
            {profile?.status ? <p class="text-muted text-sm">{text(profile.status)}</p> : null}
            {uid && s.onlineUsers.has(uid) && <span class="badge badge-success">{t("members.online")}</span>}
          </div>
          {profile?.brief ? <p class="detail-description">{text(profile.brief)}</p> : null}
          <dl class="user-card-facts">
            <dt>{t("userCard.id")}</dt>
            <dd>
              <code data-testid="user-card-uid">{uid}</code>
            </dd>
          </dl>
          {!self && (
            <button type="button" class="btn btn-primary" data-testid="user-card-message" disabled={busy || !form.spec} onClick={message}>
              {busy ? <Spinner /> : <Icon name="chat" size="sm" />}
              {t("userCard.message")}
            </button>
          )}
        </div>
      )}
    </Aside>
  );
}
