// What a page's live channel does, read from the browser's own network log:
// the event-stream messages the page received and the requests it made, on
// the one clock of the browser, so that "asked after that event" is exact.
export async function watchLiveChannel(context, page) {
  const cdp = await context.newCDPSession(page);
  const events = [];
  const requests = [];
  cdp.on('Network.eventSourceMessageReceived', (e) => {
    let data = null;
    try { data = JSON.parse(e.data); } catch { /* left null */ }
    events.push({ type: e.eventName, data, at: e.timestamp });
  });
  cdp.on('Network.requestWillBeSent', (e) => {
    const url = new URL(e.request.url);
    requests.push({ method: e.request.method, path: url.pathname, url: e.request.url, at: e.timestamp });
  });
  await cdp.send('Network.enable');
  return {
    // Received messages of the type (all without one), oldest first.
    events: (type) => events.filter((e) => type === undefined || e.type === type),
    // Requests to exactly this path, made after the browser time `after`.
    requests: (path, after = -Infinity) => requests.filter((r) => r.path === path && r.at > after),
    detach: () => cdp.detach().catch(() => {}),
  };
}
