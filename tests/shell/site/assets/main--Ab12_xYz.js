// The shell test page: runs the bridge checks and reports each through the "report" command,
// then leaves for the foreign page the harness names.
const shell = window.kalvoShell;
const report = (name, ok, detail = "") => shell.invoke("report", { name, ok, detail: String(detail) });

async function check(name, body) {
  try {
    const detail = await body();
    await report(name, true, detail);
  } catch (error) {
    await report(name, false, error && error.message);
  }
}

await check("same-object", () => {
  if (window.__KALVO_IPC__ !== shell) throw new Error("the two names differ");
});
await check("module-ran", () => getComputedStyle(document.body).backgroundColor);
await check("echo", async () => {
  const reply = await shell.invoke("echo", { text: "héllo \u2028 </script> \"q\"" });
  if (reply.text !== "héllo \u2028 </script> \"q\"") throw new Error("echo changed: " + JSON.stringify(reply));
  return JSON.stringify(reply);
});
await check("null-reply", async () => {
  const reply = await shell.invoke("nothing");
  if (reply !== null) throw new Error("not null: " + JSON.stringify(reply));
});
await check("rejects", async () => {
  try {
    await shell.invoke("fail", {});
  } catch (error) {
    if (!(error instanceof Error) || error.message !== "it failed") throw new Error("wrong error: " + error);
    return error.message;
  }
  throw new Error("did not reject");
});
await check("not-found", async () => {
  try {
    await shell.invoke("no_such_command", {});
  } catch (error) {
    return error.message;
  }
  throw new Error("did not reject");
});
await check("event", async () => {
  const received = new Promise((resolve) => {
    shell.listen("tick", (event) => resolve(event)).then((unlisten) => {
      if (typeof unlisten !== "function") resolve({ error: "no unlisten function" });
    });
  });
  await shell.invoke("emit_tick", {});
  const event = await received;
  if (event.event !== "tick" || event.payload.n !== 7) throw new Error("wrong event: " + JSON.stringify(event));
  return JSON.stringify(event);
});
await check("event-after-navigated", async () => {
  // Edge reports a navigation only after the new page's scripts ran: a listener registered
  // before that report still hears its events.
  let heard;
  const received = new Promise((resolve) => { heard = resolve; });
  await shell.listen("tick", (event) => heard(event));
  await shell.invoke("navigated", {});
  await shell.invoke("emit_tick", {});
  const timeout = new Promise((resolve) => setTimeout(() => resolve(null), 5000));
  const event = await Promise.race([received, timeout]);
  if (event === null) throw new Error("no event after the navigation was reported");
  return JSON.stringify(event);
});

// Settles once the shell's marker key has come behind every earlier key, well before the bridge
// gives up on a lost marker (3 s); the marker itself reaches none of the page's handlers.
await check("keys-handled", async () => {
  const seen = [];
  const record = (event) => seen.push(`${event.type} ${event.key}`);
  document.addEventListener("keydown", record);
  document.addEventListener("keyup", record);
  const asked = performance.now();
  await Promise.all([shell.keysHandled(), shell.keysHandled()]);
  const settled = performance.now() - asked;
  if (settled > 1000) throw new Error(`the markers settled after ${Math.round(settled)} ms, as a lost marker does`);
  await new Promise((resolve) => setTimeout(resolve, 200));  // the markers' key releases
  document.removeEventListener("keydown", record);
  document.removeEventListener("keyup", record);
  if (seen.length > 0) throw new Error("the page saw " + seen.join(", "));
});
// Whether the web view paints backdrop filters, as the shell tells each page once it has loaded.
await check("backdrop-blur", async () => {
  if (shell.backdropBlur === null) {
    await new Promise((resolve) => window.addEventListener("kalvoshell:backdropblur", resolve, { once: true }));
  }
  return String(shell.backdropBlur);
});

const { foreign } = await shell.invoke("config", {});
await report("done", true, foreign);
window.location.href = foreign;
