// A small WebDriver client over plain HTTP (Node's fetch): sessions, elements found by
// XPath, clicks, typing, scripts and screenshots, and bounded waits on a condition.

export const KEYS = { release: "\uE000", enter: "\uE007", tab: "\uE004", escape: "\uE00C", control: "\uE009" };
export const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// Polls `probe` until it answers something truthy, at most `limit` ms; the answer.
export async function waitFor(what, probe, limit = 20000) {
  const deadline = Date.now() + limit;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
      last = value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  static async start(base, binary, args) {
    const value = await request(base, "POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    });
    return new Session(base, value.sessionId);
  }

  call(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  async end() {
    // Ending the session closes the window; the driver may report the view gone.
    await this.call("DELETE", "").catch(() => {});
  }

  script(body, ...args) {
    return this.call("POST", "/execute/sync", { script: body, args });
  }

  // Runs `body` with `args` and a last argument, the function that answers.
  scriptAsync(body, ...args) {
    return this.call("POST", "/execute/async", { script: body, args });
  }

  // The element at `xpath`, or null.
  async find(xpath) {
    const found = await this.call("POST", "/elements", { using: "xpath", value: xpath });
    return found.length > 0 ? found[0][ELEMENT] : null;
  }

  async findAll(xpath) {
    return (await this.call("POST", "/elements", { using: "xpath", value: xpath })).map((e) => e[ELEMENT]);
  }

  // Waits for the element at `xpath` to exist and be shown.
  async element(xpath, limit) {
    return waitFor(xpath, async () => {
      const id = await this.find(xpath);
      return id && (await this.call("GET", `/element/${id}/displayed`)) ? id : null;
    }, limit);
  }

  async click(xpath) {
    const id = await this.element(xpath);
    await this.call("POST", `/element/${id}/click`, {});
    return id;
  }

  // Puts `text` into the field at `xpath` in place of what it holds, as the page sees a
  // user's edit, then presses `keys` in it (Enter or Tab, which commit the field).
  async type(xpath, text, keys = "") {
    const id = await this.element(xpath);
    await this.script(
      `const [field, text] = arguments;
       field.focus();
       Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(field, text);
       field.dispatchEvent(new Event("input", { bubbles: true }));`,
      { [ELEMENT]: id },
      text,
    );
    if (keys) await this.call("POST", `/element/${id}/value`, { text: keys });
    return id;
  }

  async property(id, name) {
    return this.call("GET", `/element/${id}/property/${name}`);
  }

  // The accessible role and name of element `id` as the engine gives them to assistive
  // technology.
  async accessible(id) {
    return {
      role: await this.call("GET", `/element/${id}/computedrole`),
      name: await this.call("GET", `/element/${id}/computedlabel`),
    };
  }

  async text(xpath) {
    const id = await this.find(xpath);
    return id ? this.call("GET", `/element/${id}/text`) : null;
  }

  async screenshot() {
    return Buffer.from(await this.call("GET", "/screenshot"), "base64");
  }
}

async function request(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: { "content-type": "application/json; charset=utf-8" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(answer.value ?? answer)}`);
  return answer.value;
}
