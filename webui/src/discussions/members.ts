// Membership changes of a discussion, made by editing its members list.
import { editDocument, type WriteResult } from "../forms/documents";
import { membersValue, type Member, type Row } from "./data";

// The edit of a document's members, with who it is shared with in step:
// sync hands a tree to the identities its share.users names, so a member
// left out of it would never receive the document (and a removed one
// would go on receiving it). Only share.users is set: the rest of the
// share (public, a parent's) stays as it is.
export function membershipUpdate(uids: string[], members: Row[]): Row {
  const users: Record<string, Row> = {};
  for (const uid of uids) users[uid] = {};
  return { members, "share.users": users };
}

export function setMembers(me: string, discussion: string, members: Member[]): Promise<WriteResult> {
  return editDocument(me, discussion, membershipUpdate(members.map((m) => m.uid), membersValue(members)));
}
