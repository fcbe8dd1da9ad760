// Vexora Comms offline shell. The API is always left to the network; every
// other request is answered from the cache when it holds a copy (refreshed in
// the background), else from the network, else with the cached page.
const CACHE = "vexora-comms-v1";
const SHELL = ["/", "/icon.svg", "/manifest.json"];
const NETWORK_ONLY = ["/state", "/messages", "/users", "/msg", "/join", "/unread", "/crew-address"];

self.addEventListener("install", (event) => {
  event.waitUntil(
    caches.open(CACHE)
      .then((cache) => cache.addAll(SHELL))
      .then(() => self.skipWaiting())
  );
});

self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((n) => n !== CACHE).map((n) => caches.delete(n))))
      .then(() => self.clients.claim())
  );
});

self.addEventListener("fetch", (event) => {
  const request = event.request;
  const url = new URL(request.url);

  if (NETWORK_ONLY.includes(url.pathname))
    return;

  event.respondWith(
    caches.open(CACHE).then((cache) =>
      cache.match(request).then((cached) => {
        const fromNetwork = fetch(request).then((response) => {
          if (request.method === "GET" && response.ok)
            cache.put(request, response.clone());
          return response;
        });

        if (cached) {
          event.waitUntil(fromNetwork.catch(() => {}));
          return cached;
        }

        return fromNetwork.catch(() =>
          cache.match("/").then((page) => page || new Response("Offline", { status: 503 })));
      }))
  );
});
