// The reads several screens share, each from its operation, read again
// when its signals say the data changed.
import { appsOf, identitiesOf, pendingOf, requestsOf, DASHBOARD_APP_NAME, type App, type ContactRequest, type Identity, type PendingApp } from "./data";
import { decisionKey, predates, useDashValue, useQuery, type Query } from "./hooks";

export const useIdentities = () => useQuery("identity.list", [], ["identities"], identitiesOf);
export const useApps = () => useQuery("app.list", [], ["apps", "identities"], appsOf);

// The apps asking to use Quon, less those approved or denied here already.
export function usePendingApps(): Query<PendingApp[]> {
  const s = useDashValue((d) => d.decided);
  const q = useQuery("app.pending", [], ["apps"], pendingOf);
  return { ...q, data: q.data?.filter((p) => !predates(s, q.at, decisionKey.app(p.appId))) };
}

// The contact and join requests to this device's identities, as decided
// here already: one accepted leaves, one declined shows as declined.
export function useRequests(): Query<ContactRequest[]> {
  const s = useDashValue((d) => d.decided);
  const q = useQuery("identity.contact.request.list", [], ["requests", "identities"], requestsOf);
  const data = q.data
    ?.filter((r) => !predates(s, q.at, decisionKey.accept(r.luid, r.ruid)))
    .map((r) => (!r.declined && predates(s, q.at, decisionKey.decline(r.luid, r.ruid)) ? { ...r, declined: true } : r));
  return { ...q, data };
}

// The operation that gives a local identity's card: its signed
// certificate, with this device's address in it.
export const CARD_OP = "identity.cert";

// The apps a new or joined identity is offered to: approved, not denied,
// and not an admin app (the dashboard itself needs no grant).
export function grantableApps(apps: App[] | undefined): App[] {
  return (apps ?? []).filter((a) => !a.denied && !a.admin && a.name !== DASHBOARD_APP_NAME);
}

export function localIdentities(list: Identity[] | undefined): Identity[] {
  return (list ?? []).filter((i) => i.local);
}

export function nameOf(list: Identity[] | undefined, uid: string): string | undefined {
  return list?.find((i) => i.uid === uid)?.name || undefined;
}
