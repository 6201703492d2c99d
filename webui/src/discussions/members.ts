// Membership changes of a discussion, made by editing its members list.
import { editDocument, type WriteResult } from "../forms/documents";
import { membersValue, type Member } from "./data";

export function setMembers(me: string, discussion: string, members: Member[]): Promise<WriteResult> {
  return editDocument(me, discussion, { members: membersValue(members) });
}
