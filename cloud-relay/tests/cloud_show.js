// Test and benchmark peer of the cloud relay: a master publishing through one
// gateway and many followers on others, over real WebSocket connections.
//   node cloud_show.js show            the cluster show (see cloud_relay_cluster.sh)
//   node cloud_show.js remote-sender   a sender over plain ws from another host: must be refused
//   node cloud_show.js bench           "cue" latency to many receivers over two gateways
// Settings come from the environment (see each mode). Exit code 0 means passed.
'use strict';
const path = require('path');
const WebSocket = require(path.join(process.env.NODE_MODULES || path.join(__dirname, '../../node_modules'), 'ws'));

const env = (name, fallback) => process.env[name] || fallback;
const now = () => Number(process.hrtime.bigint() / 1000n) / 1000; // ms, fractional
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let failures = 0;
function check(ok, what) {
  if (!ok) {
    failures++;
    console.log('FAIL: ' + what);
  }
}

async function until(condition, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await sleep(10);
  }
}

function url(base, code, role) {
  return `${base}/ws?code=${code}&role=${role}`;
}

// Resolves with the open socket, or with {status} when the handshake was refused.
// The message handler is attached at once: what follows the handshake in
// the same read reaches it before the promise's continuation runs.
function connect(address, headers, onMessage) {
  return new Promise((resolve) => {
    const ws = new WebSocket(address, { headers, perMessageDeflate: false });
    if (onMessage) ws.on('message', onMessage);
    ws.once('open', () => resolve({ ws }));
    ws.once('unexpected-response', (req, res) => { resolve({ status: res.statusCode }); req.destroy(); });
    ws.once('error', (e) => resolve({ error: e.message }));
  });
}

function sender(base, code, key) {
  return connect(url(base, code, 'sender'), { 'X-Vexora-Publisher-Key': key });
}

class Receiver {
  constructor() {
    this.got = { setlist: [], state: [], cue: [] };
    this.order = [];
    this.cueTimes = new Map();
    this.joinedAt = 0;
  }
  async open(base, code) {
    this.startedAt = now();
    const result = await connect(url(base, code, 'receiver'), {}, (data) => this.take(String(data)));
    if (!result.ws) throw new Error('receiver refused: ' + JSON.stringify(result));
    this.ws = result.ws;
    return this;
  }
  take(text) {
    const t = now();
    const m = JSON.parse(text);
    let serial = -1;
    if (m.type === 'cue') { serial = m.meta.index; this.cueTimes.set(serial, t); }
    else if (m.type === 'state') serial = m.bar;
    else if (m.type === 'setlist') serial = JSON.parse(m.payload).rev;
    this.got[m.type].push(serial);
    this.order.push(m.type);
    if (!this.joinedAt && this.got.setlist.length && this.got.state.length) this.joinedAt = t;
  }
}

const messages = {
  setlist: (rev) => JSON.stringify({ type: 'setlist', payload: JSON.stringify({ activeSong: 0, songs: [{ name: 'Song', markers: [] }], rev }) }),
  state: (bar) => JSON.stringify({ type: 'state', nextCue: 'CHORUS', currentSection: 'VERSE', song: 'Song', bar, beat: 1, bpm: 120.0, barsUntil: 2.0, playing: true }),
  cue: (index) => JSON.stringify({ type: 'cue', ts: Date.now(), meta: { section: 'S' + index, song: 'Song', index } }),
};

function sameList(a, b) {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

async function openReceivers(count, bases, code) {
  const receivers = [];
  const batch = 50;
  for (let i = 0; i < count; i += batch) {
    const opening = [];
    for (let j = i; j < Math.min(count, i + batch); j++) opening.push(new Receiver().open(bases[j % bases.length], code));
    receivers.push(...(await Promise.all(opening)));
  }
  return receivers;
}

async function show() {
  const A = env('GATEWAY_A'), B = env('GATEWAY_B');
  const code = env('CODE', 'K7M4TX'), key = env('KEY'), otherKey = env('OTHER_KEY');
  const receiverCount = Number(env('RECEIVERS', '500'));
  const cueCount = Number(env('CUES', '200'));
  const killAt = Number(env('KILL_AT', String(Math.floor(cueCount / 2))));
  const killPid = Number(env('KILL_PID', '0'));
  const interval = Number(env('CUE_INTERVAL_MS', '20'));

  const master = await sender(A, code, key);
  if (!master.ws) throw new Error('the master was refused: ' + JSON.stringify(master));
  master.ws.send(messages.setlist(0));
  master.ws.send(messages.state(0));

  const receivers = await openReceivers(receiverCount, [B], code);
  await until(() => receivers.every((r) => r.joinedAt), 30000, 'every receiver to get the setlist and state').catch((e) => {
    const setlist = receivers.filter((r) => r.got.setlist.length).length, state = receivers.filter((r) => r.got.state.length).length;
    throw new Error(`${e.message} (setlist at ${setlist}, state at ${state} of ${receivers.length})`);
  });
  const joinTimes = receivers.map((r) => r.joinedAt - r.startedAt).sort((a, b) => a - b);
  console.log(`receivers: ${receiverCount} on gateway B, setlist and state on joining: p50 ${percentile(joinTimes, 50).toFixed(1)} ms, max ${joinTimes[joinTimes.length - 1].toFixed(1)} ms`);

  // A receiver that tries to publish: the gateway must drop it.
  receivers[0].ws.send(messages.cue(99999));
  receivers[0].ws.send(messages.setlist(99999));

  const sentAt = new Map();
  let killedAt = 0, setlists = 0, states = 0;
  for (let i = 0; i < cueCount; i++) {
    if (killPid && i === killAt) {
      process.kill(killPid, 'SIGKILL');
      killedAt = now();
      console.log(`killed NATS node (pid ${killPid}) after ${i} cues`);
    }
    sentAt.set(i, now());
    master.ws.send(messages.cue(i));
    if (i % 5 === 4) master.ws.send(messages.state(++states));
    if (i % 50 === 49) master.ws.send(messages.setlist(++setlists));
    await sleep(interval);
  }

  const expectedCues = [...Array(cueCount).keys()];
  const expectedStates = [...Array(states + 1).keys()];
  const expectedSetlists = [...Array(setlists + 1).keys()];
  const complete = (r) => r.got.cue.length >= cueCount && r.got.state.length >= states + 1 && r.got.setlist.length >= setlists + 1;
  try {
    await until(() => receivers.every(complete), 30000, 'every message at every receiver');
  } catch (e) {
    console.log(e.message);
  }
  await sleep(300); // anything doubled arrives now

  let lost = 0, doubled = 0, disordered = 0, delivered = 0;
  for (const r of receivers) {
    for (const [type, expected] of [['cue', expectedCues], ['state', expectedStates], ['setlist', expectedSetlists]]) {
      const got = r.got[type];
      delivered += got.length;
      const seen = new Set(got);
      lost += expected.filter((v) => !seen.has(v)).length;
      doubled += got.length - seen.size;
      if (!sameList(got.filter((v) => expected.includes(v)), expected.filter((v) => seen.has(v)))) disordered++;
      if (got.includes(99999)) failures++, console.log('FAIL: a receiver got what another receiver sent');
    }
  }

  let recovery = 0;
  if (killedAt) {
    for (const r of receivers)
      for (let i = killAt; i < cueCount; i++) {
        const t = r.cueTimes.get(i);
        if (t !== undefined) recovery = Math.max(recovery, t - sentAt.get(i));
      }
  }

  const sent = cueCount + states + setlists;
  console.log(`messages: ${sent} sent (${cueCount} cues, ${states} states, ${setlists} setlists), ${delivered} delivered to ${receiverCount} receivers`);
  console.log(`lost ${lost}, doubled ${doubled}, out of order ${disordered} receivers`);
  if (killedAt) console.log(`reconnect time after node loss: longest cue delivery after the kill ${recovery.toFixed(0)} ms`);
  check(lost === 0, 'no message lost');
  check(doubled === 0, 'no message doubled');
  check(disordered === 0, 'every receiver got its messages in order');
  if (killedAt) check(recovery <= Number(env('MAX_RECOVERY_MS', '6000')), 'cues flow again after a node loss');
  for (const r of receivers) r.ws.terminate();

  // A late receiver, on the other gateway, gets the latest setlist and state at once.
  const late = await new Receiver().open(A, code);
  await until(() => late.joinedAt, 20000, 'the late receiver to get the setlist and state');
  console.log(`late receiver: setlist and state after ${(late.joinedAt - late.startedAt).toFixed(1)} ms`);
  check(late.joinedAt - late.startedAt <= Number(env('MAX_RECOVERY_MS', '6000')), 'the late receiver gets them soon');
  check(sameList(late.order.slice(0, 2), ['setlist', 'state']), 'the late receiver gets the setlist, then the state');
  check(late.got.setlist[0] === setlists && late.got.state[0] === states, 'the late receiver gets the latest setlist and state');
  late.ws.terminate();

  // The show belongs to its key: another key is refused on every gateway, the owner is welcome on any.
  // Right after a node loss the claims may be unanswerable (503) until NATS has
  // a new leader for them; a publisher tries again, so does this.
  const senderAfterElection = async (base, senderKey) => {
    const deadline = Date.now() + 15000;
    for (;;) {
      const result = await sender(base, code, senderKey);
      if (result.status !== 503 || Date.now() > deadline) return result;
      await sleep(250);
    }
  };
  for (const [name, base] of [['A', A], ['B', B]]) {
    const intruder = await senderAfterElection(base, otherKey);
    check(intruder.status === 403, `a second master with another key is refused on gateway ${name} (got ${JSON.stringify(intruder.status || intruder.error || 'open')})`);
    if (intruder.ws) intruder.ws.terminate();
  }
  const again = await senderAfterElection(B, key);
  check(!!again.ws, 'the owner reconnects through the other gateway');
  if (again.ws) again.ws.terminate();

  // A receiver's show code of a show nobody publishes is simply quiet; bad codes are refused.
  const bad = await connect(url(B, 'AB.CD', 'receiver'), {});
  check(bad.status === 400, 'a malformed show code is refused');
  const keyless = await connect(url(A, code, 'sender'), {});
  check(keyless.status === 401, 'a sender without its key is refused');

  master.ws.terminate();
}

async function remoteSender() {
  const result = await sender(env('GATEWAY'), env('CODE', 'K7M4TX'), env('KEY'));
  console.log(`sender over plain ws from another host: ${result.status ? 'refused with ' + result.status : 'accepted'}`);
  check(result.status === 403, 'a sender over plain ws from another host is refused');
  if (result.ws) result.ws.terminate();
  const receiver = await connect(url(env('GATEWAY'), env('CODE', 'K7M4TX'), 'receiver'), {});
  check(!!receiver.ws, 'a receiver over plain ws from another host is welcome');
  if (receiver.ws) receiver.ws.terminate();
}

async function bench() {
  const A = env('GATEWAY_A'), B = env('GATEWAY_B');
  const code = env('CODE', 'BENCH7'), key = env('KEY');
  const receiverCount = Number(env('RECEIVERS', '1000'));
  const cueCount = Number(env('CUES', '100'));
  const interval = Number(env('CUE_INTERVAL_MS', '50'));
  // Receivers are spread over worker threads, so that reading 1,000 sockets
  // one after another in one thread does not dominate the figure.
  const workerCount = Math.max(1, Number(env('WORKERS', '2')));

  const master = await sender(A, code, key);
  if (!master.ws) throw new Error('the master was refused: ' + JSON.stringify(master));
  master.ws.send(messages.setlist(0));
  master.ws.send(messages.state(0));

  const { Worker } = require('worker_threads');
  const workers = [];
  for (let w = 0; w < workerCount; w++) {
    const count = Math.floor(receiverCount / workerCount) + (w < receiverCount % workerCount ? 1 : 0);
    const worker = new Worker(__filename, { workerData: { bases: [A, B], code, count, cueCount } });
    workers.push({ worker, joined: new Promise((r) => worker.once('message', r)), done: null });
  }
  await Promise.all(workers.map((w) => w.joined));
  for (const w of workers) w.done = new Promise((r) => w.worker.once('message', r));

  const sentAt = new Map();
  for (let i = 0; i < cueCount; i++) {
    sentAt.set(i, now());
    master.ws.send(messages.cue(i));
    await sleep(interval);
  }
  for (const w of workers) w.worker.postMessage('report');
  const reports = await Promise.all(workers.map((w) => w.done));
  const receivers = reports.flat().map((times) => ({ cueTimes: new Map(times) }));

  const delays = [];
  for (const r of receivers) for (const [i, t] of r.cueTimes) delays.push(t - sentAt.get(i));
  delays.sort((a, b) => a - b);
  console.log(`cloud relay: "cue" to ${receiverCount} receivers over 2 gateways (${workerCount} client threads), ${cueCount} cues: p50 ${percentile(delays, 50).toFixed(2)} ms, p99 ${percentile(delays, 99).toFixed(2)} ms, max ${delays[delays.length - 1].toFixed(2)} ms, delivered ${delays.length}/${receiverCount * cueCount}`);
  // The first arrival of each cue is the relay's own delay; the spread to the
  // last includes the client threads reading their sockets one after another.
  const firsts = [], spreads = [];
  for (let i = 0; i < cueCount; i++) {
    const arrivals = receivers.map((r) => r.cueTimes.get(i)).filter((t) => t !== undefined);
    if (!arrivals.length) continue;
    firsts.push(Math.min(...arrivals) - sentAt.get(i));
    spreads.push(Math.max(...arrivals) - Math.min(...arrivals));
  }
  firsts.sort((a, b) => a - b);
  spreads.sort((a, b) => a - b);
  console.log(`cloud relay: first receiver of each cue: p50 ${percentile(firsts, 50).toFixed(2)} ms, p99 ${percentile(firsts, 99).toFixed(2)} ms; first to last receiver: p50 ${percentile(spreads, 50).toFixed(2)} ms, p99 ${percentile(spreads, 99).toFixed(2)} ms`);
  for (const w of workers) await w.worker.terminate();
  master.ws.terminate();

  if (env('LOCAL_RELAY_SERVE')) await benchLocalRelay(cueCount, interval);
}

// The instance's own relay to 64 slaves (its limit), measured the same way:
// from handing a cue over to its arrival at each slave.
async function benchLocalRelay(cueCount, interval) {
  const { spawn } = require('child_process');
  const slaveCount = 64;
  const relay = spawn(env('LOCAL_RELAY_SERVE'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    relay.stdout.on('data', (d) => {
      text += d;
      const m = /port (\d+)/.exec(text);
      if (m) resolve(Number(m[1]));
    });
    relay.once('exit', () => reject(new Error('the local relay did not start')));
  });

  const times = [];
  const slaves = [];
  for (let i = 0; i < slaveCount; i++) {
    const r = new Receiver();
    const result = await connect(`ws://127.0.0.1:${port}/relay`, {}, (data) => r.take(String(data)));
    if (!result.ws) throw new Error('a slave was refused by the local relay');
    r.ws = result.ws;
    slaves.push(r);
  }

  const sentAt = new Map();
  for (let i = 0; i < cueCount; i++) {
    sentAt.set(i, now());
    relay.stdin.write(messages.cue(i) + '\n');
    await sleep(interval);
  }
  await until(() => slaves.every((r) => r.got.cue.length >= cueCount), 30000, 'every cue at every slave').catch((e) => console.log(e.message));
  for (const r of slaves) for (const [i, t] of r.cueTimes) times.push(t - sentAt.get(i));
  times.sort((a, b) => a - b);
  console.log(`local relay: "cue" to ${slaveCount} slaves, ${cueCount} cues: p50 ${percentile(times, 50).toFixed(2)} ms, p99 ${percentile(times, 99).toFixed(2)} ms, max ${times[times.length - 1].toFixed(2)} ms, delivered ${times.length}/${slaveCount * cueCount}`);
  for (const r of slaves) r.ws.terminate();
  relay.stdin.end();
}

// A benchmark client thread: opens its receivers, says when they have joined,
// and on "report" hands back each receiver's cue arrival times.
async function benchWorker({ bases, code, count, cueCount }) {
  const { parentPort } = require('worker_threads');
  const receivers = await openReceivers(count, bases, code);
  await until(() => receivers.every((r) => r.joinedAt), 60000, 'every receiver to join');
  parentPort.postMessage('joined');
  await new Promise((r) => parentPort.once('message', r));
  await until(() => receivers.every((r) => r.got.cue.length >= cueCount), 30000, 'every cue').catch((e) => console.log(e.message));
  parentPort.postMessage(receivers.map((r) => [...r.cueTimes]));
  for (const r of receivers) r.ws.terminate();
}

const { isMainThread, workerData } = require('worker_threads');
const modes = { show, 'remote-sender': remoteSender, bench };
if (!isMainThread) {
  benchWorker(workerData).catch((e) => { console.log('FAIL: ' + e.message); process.exit(1); });
} else if (!modes[process.argv[2]]) {
  console.log('usage: node cloud_show.js show|remote-sender|bench');
  process.exit(2);
} else {
  modes[process.argv[2]]().then(
    () => { console.log(failures ? `FAILED: ${failures} check(s)` : 'PASSED'); process.exit(failures ? 1 : 0); },
    (e) => { console.log('FAIL: ' + e.message); process.exit(1); });
}
