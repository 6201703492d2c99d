// The navigation to the twelve views and, at its foot, the identity
// switcher with the way to the Quon dashboard.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { activeIdentity, chooseIdentity, identitiesOf } from "../app/identity";
import { open, VIEWS } from "../app/navigation";
import { openDashboard } from "../bridge/dashboard";
import { t } from "../i18n";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { Avatar } from "../ui/parts";
import { usePersonName } from "../discussions/CommentItem";

// An own identity by the name every screen gives it: its profile's, else
// the core's.
function OwnEntry({ uid }: { uid: string }) {
  const name = usePersonName(uid);
  return (
    <>
      <Avatar name={name} />
      <span>{name}</span>
    </>
  );
}

function IdentitySwitcher() {
  const s = useAppState();
  const [shown, setShown] = useState(false);
  const anchor = useRef<HTMLDivElement>(null);
  const own = identitiesOf(s).filter((i) => i.own);
  const active = activeIdentity(s);
  const activeName = usePersonName(active?.uid);

  // The menu takes the keys as it shows, not after the next paint.
  useLayoutEffect(() => {
    if (!shown) return;
    const away = (e: MouseEvent) => !anchor.current?.contains(e.target as Node) && setShown(false);
    document.addEventListener("mousedown", away);
    anchor.current?.querySelector<HTMLElement>(".menu-item")?.focus();
    return () => document.removeEventListener("mousedown", away);
  }, [shown]);

  const onMenuKey = (e: KeyboardEvent) => {
    const items = Array.from(anchor.current?.querySelectorAll<HTMLElement>(".menu-item") ?? []);
    const at = items.indexOf(document.activeElement as HTMLElement);
    if (e.key === "Escape") {
      setShown(false);
      anchor.current?.querySelector<HTMLElement>(".identity-btn")?.focus();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      items[(at + (e.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.focus();
    }
  };

  return (
    <div class="menu-anchor" ref={anchor}>
      <button type="button" class="identity-btn" data-testid="identity-switcher" aria-haspopup="menu" aria-expanded={shown} title={t("identitySelector.label")} onClick={() => setShown(!shown)}>
        <Avatar name={activeName} />
        <span class="identity-name">
          <strong data-testid="identity-current">{active ? activeName || t("common.me") : t("identitySelector.none")}</strong>
          <small>{t("identitySelector.label")}</small>
        </span>
        <Icon name="chevronDown" size="sm" />
      </button>
      {shown && (
        <div class="menu" role="menu" onKeyDown={onMenuKey}>
          <div class="menu-label">{t("identitySelector.label")}</div>
          {own.length === 0 && <div class="menu-item" aria-disabled="true">{t("identitySelector.none")}</div>}
          {own.map((i) => (
            <button
              type="button"
              class="menu-item"
              role="menuitemradio"
              aria-checked={i.uid === active?.uid}
              data-testid={`identity-${i.uid}`}
              onClick={() => {
                chooseIdentity(i.uid);
                setShown(false);
              }}
            >
              <OwnEntry uid={i.uid} />
            </button>
          ))}
          {/* Identities are made, and devices and contacts added, there. */}
          <div class="menu-sep" role="separator" />
          <button
            type="button"
            class="menu-item"
            role="menuitem"
            data-testid="identity-open-dashboard"
            onClick={() => {
              setShown(false);
              openDashboard();
            }}
          >
            <Icon name="users" size="sm" />
            <span>{t("dashboard.openButton")}</span>
          </button>
        </div>
      )}
    </div>
  );
}

export function Sidebar() {
  const s = useAppState();
  return (
    <aside class="sidebar">
      <nav class="nav">
        {VIEWS.map((v) => (
          <button
            type="button"
            class="nav-item"
            data-testid={`nav-${v.id}`}
            aria-current={s.view === v.id ? "page" : undefined}
            title={t(`action.nav.${v.nav}.description`)}
            onClick={() => open(`view:${v.id}`)}
          >
            <Icon name={v.icon} />
            <span>{t(`action.nav.${v.nav}.label`)}</span>
          </button>
        ))}
      </nav>
      <div class="sidebar-footer">
        <IdentitySwitcher />
      </div>
    </aside>
  );
}
