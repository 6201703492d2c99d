// The channels this identity subscribes to, newest subscription first; each
// opens its channel. A channel not on this device yet shows as unknown.
import { useEffect, useState } from "preact/hooks";
import { hexOf } from "../bridge/hash";
import { activeIdentity, uidBytes } from "../app/identity";
import { openAside } from "../app/navigation";
import { rpc } from "../app/rpc";
import { Poster, plain } from "../channels/media";
import { list, text, type Row } from "../discussions/data";
import { t } from "../i18n";
import { useAppState } from "../ui/hooks";
import { EmptyState, SkeletonList } from "../ui/parts";
import { Aside } from "./Aside";
import "../channels/channels.css";

type Entry = { channel: string; doc: Row | undefined };

export function Subscriptions() {
  const s = useAppState();
  const me = activeIdentity(s);
  const [rows, setRows] = useState<Entry[] | undefined>();
  useEffect(() => {
    if (!me) return;
    let live = true;
    list("subscription.list", [uidBytes(me.uid)]).then(async (subs) => {
      const channels = subs.map((x) => hexOf(x.channelHash)).filter((h): h is string => !!h);
      const docs = await Promise.all(channels.map((h) => rpc("document.get", [h]).then(([e, d]) => (e === undefined && d && typeof d === "object" ? (d as Row) : undefined))));
      if (live) setRows(channels.map((channel, i) => ({ channel, doc: docs[i] })));
    });
    return () => void (live = false);
  }, [me?.uid, s.documentsChangedAt]);

  return (
    <Aside title={t("subscriptions.title")} testId="subscriptions">
      {!rows ? (
        <SkeletonList rows={3} />
      ) : rows.length === 0 ? (
        <EmptyState icon="tv" title={t("subscriptions.empty")} testId="subscriptions-empty" />
      ) : (
        <ul class="list" data-testid="subscriptions-list">
          {rows.map(({ channel, doc }) => (
            <li>
              <button type="button" class="list-item" data-testid={`subscription-${channel}`} onClick={() => openAside("aside:ChannelDetail", channel)}>
                <Poster file={doc?.avatar} size="square100" class="channel-avatar" />
                <span class="list-item-main">
                  <span class="list-item-title">{text(doc?.name) || t("common.unknown")}</span>
                  {text(doc?.description) && <span class="list-item-meta channel-tile-text">{plain(text(doc?.description))}</span>}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </Aside>
  );
}
