// Ending what a file started: a step that fails ends nothing early.
import { expect, it } from "vitest";
import { endAll } from "./harness";

it("runs every step and group whatever fails before it, then throws the first failure", async () => {
  const ran: string[] = [];
  const ends = (name: string) => async () => {
    ran.push(name);
  };
  const fails = (name: string) => async () => {
    ran.push(name);
    throw new Error(`${name} failed`);
  };
  const throwsAtOnce = (name: string) => () => {
    ran.push(name);
    throw new Error(`${name} failed`);
  };
  await expect(
    endAll(fails("context"), throwsAtOnce("browser"), [fails("node a"), ends("node b")], ends("scratch")),
  ).rejects.toThrow("context failed");
  expect(ran).toEqual(["context", "browser", "node a", "node b", "scratch"]);

  ran.length = 0;
  await expect(endAll(ends("context"), [ends("node a"), ends("node b")])).resolves.toBeUndefined();
  expect(ran).toEqual(["context", "node a", "node b"]);
});
