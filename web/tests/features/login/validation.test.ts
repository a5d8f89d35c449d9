import { describe, expect, it } from "vitest";
import { filterEventId, filterUsername, validateForm } from "@/features/login/state/validation";

describe("sign-in form", () => {
  it("filters the event id and the user name as they are typed", () => {
    expect(filterEventId("12a-3")).toBe("12-3");
    expect(filterEventId("  4 5/6")).toBe("456");
    expect(filterUsername("Ab C_d")).toBe("abcd");
    expect(filterUsername("Jane-Doe99!")).toBe("jane-doe99");
  });

  const good = { eventId: "100", username: "jane-doe", password: "secret1" };
  it.each([
    [{}, {}],
    [{ eventId: "" }, { eventId: "Event ID is required" }],
    [{ eventId: "1a" }, { eventId: "Event ID can only contain numbers." }],
    [{ username: "" }, { username: "Username is required" }],
    [{ username: "ab" }, { username: "Username must be at least 3 characters" }],
    [{ username: "a b" }, { username: "Spaces are not allowed in username" }],
    [{ username: "Abc" }, { username: "Username can only contain lowercase letters, numbers, and hyphens" }],
    [{ password: "" }, { password: "Password is required" }],
    [{ password: "12345" }, { password: "Password must be at least 6 characters" }],
    [{ password: "123456" }, {}],
    [{ eventId: "", username: "", password: "" }, {
      eventId: "Event ID is required",
      username: "Username is required",
      password: "Password is required",
    }],
  ])("%j gives %j", (change, errors) => {
    expect(validateForm({ ...good, ...change })).toEqual(errors);
  });
});
