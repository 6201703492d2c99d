// The reads several screens share, each from its operation, read again
// when its signals say the data changed.
import { appsOf, identitiesOf, pendingOf, requestsOf, DASHBOARD_APP_NAME, type App, type Identity } from "./data";
import { useQuery } from "./hooks";

export const useIdentities = () => useQuery("identity.list", [], ["identities"], identitiesOf);
export const useApps = () => useQuery("app.list", [], ["apps", "identities"], appsOf);
export const usePendingApps = () => useQuery("app.pending", [], ["apps"], pendingOf);
export const useRequests = () => useQuery("identity.contact.request.list", [], ["requests", "identities"], requestsOf);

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
