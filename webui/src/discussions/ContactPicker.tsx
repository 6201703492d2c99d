// Choosing contacts (the core's identities this device holds no key of),
// filtered by name; those left out (already members) are not offered.
import { useState } from "preact/hooks";
import { identitiesOf } from "../app/identity";
import { t } from "../i18n";
import { useAppState } from "../ui/hooks";
import { Avatar, EmptyState } from "../ui/parts";
import { shortId } from "./data";

export function ContactPicker({ exclude, chosen, onToggle, emptyKey }: { exclude: Set<string>; chosen: Set<string>; onToggle: (uid: string) => void; emptyKey: string }) {
  const s = useAppState();
  const [filter, setFilter] = useState("");
  const contacts = identitiesOf(s).filter((i) => !i.own && !exclude.has(i.uid));
  const shown = contacts.filter((c) => (c.name || c.uid).toLowerCase().includes(filter.toLowerCase()));
  if (!contacts.length) return <EmptyState icon="users" title={t(emptyKey)} testId="contact-picker-empty" />;
  return (
    <div class="stack" style={{ gap: "8px" }}>
      <input class="input" type="search" data-testid="contact-filter" aria-label={t("contactPicker.filter.placeholder")} placeholder={t("contactPicker.filter.placeholder")} value={filter} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
      {shown.length === 0 ? (
        <p class="text-muted text-sm">{t("contactPicker.empty.noMatch")}</p>
      ) : (
        <ul class="list contact-list">
          {shown.map((c) => (
            <li>
              <label class="list-item check" data-testid={`contact-${c.uid}`}>
                <input type="checkbox" checked={chosen.has(c.uid)} onChange={() => onToggle(c.uid)} />
                <Avatar name={c.name || shortId(c.uid)} />
                <span class="list-item-main">
                  <span class="list-item-title">{c.name || shortId(c.uid)}</span>
                </span>
              </label>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
