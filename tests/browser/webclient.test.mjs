// The comms web client in headless Chromium against the real comms server.
// Every test starts its own server, so request logs and chat history never mix.
import { after, afterEach, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import {
    API_PATHS, CommsServer, PHONE_TIME_ZONE, artefactsDir, closePhones, feedRows, identity, launchBrowser, openPhone,
    openSidebar, repoDir, sidebarRows, storage, waitFor,
} from "./harness.mjs";

const require = createRequire(import.meta.url);
const qrcodeFile = path.join(repoDir, "node_modules", "qrcode-generator", "dist", "qrcode.js");
const qrcode = require(qrcodeFile);
const jsqrFile = path.join(repoDir, "node_modules", "jsqr", "dist", "jsQR.js");

/** Reads the share box's QR code the way a phone camera would: the drawn SVG
    is rendered to pixels (with a quiet zone) and decoded with jsQR. */
async function scanQr(page) {
    await page.addScriptTag({ path: jsqrFile });
    return page.evaluate(async () => {
        const svg = document.querySelector("#qrBox svg");
        const image = new Image();
        image.src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(new XMLSerializer().serializeToString(svg));
        await image.decode();
        const size = 330, quiet = 40;
        const canvas = document.createElement("canvas");
        canvas.width = canvas.height = size + 2 * quiet;
        const g = canvas.getContext("2d");
        g.fillStyle = "#ffffff";
        g.fillRect(0, 0, canvas.width, canvas.height);
        g.drawImage(image, quiet, quiet, size, size);
        const pixels = g.getImageData(0, 0, canvas.width, canvas.height);
        const code = window.jsQR(pixels.data, canvas.width, canvas.height);
        return code ? code.data : null;
    });
}

/** Makes the page believe it was hidden (screen locked) and shown again. */
async function setVisibility(page, state) {
    await page.evaluate((s) => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => s });
        Object.defineProperty(document, "hidden", { configurable: true, get: () => s === "hidden" });
        document.dispatchEvent(new Event("visibilitychange"));
    }, state);
}

const GREEN = "rgb(0, 255, 136)";
const AMBER = "rgb(255, 170, 0)";
const RED = "rgb(255, 68, 68)";
const GREY = "rgb(85, 85, 102)";
const BLUE = "rgb(68, 136, 255)";

const UNIVERSAL = ["Ready", "Standby", "Got it", "Hold", "Standing by"];

let browser;
const servers = [];

async function newServer() {
    const s = await CommsServer.start();
    servers.push(s);
    return s;
}

before(async () => {
    browser = await launchBrowser();
    mkdirSync(artefactsDir, { recursive: true });
});

afterEach(async () => {
    await closePhones();
    await Promise.all(servers.splice(0).map((s) => s.close()));
});

after(async () => {
    await browser?.close();
});

function hhmm(ts) {
    return new Intl.DateTimeFormat("en-GB", { timeZone: PHONE_TIME_ZONE, hour: "2-digit", minute: "2-digit", hourCycle: "h23" })
        .format(new Date(ts));
}

async function pickRole(page, role, name) {
    await page.fill("#nameInput", name);
    await page.click(`#roleGrid [data-role="${role}"]`);
    await page.waitForSelector("#picker", { state: "hidden" });
}

async function chips(page) {
    return page.$$eval("#quick .chip", (els) => els.map((e) => e.textContent));
}

async function cueLine(page) {
    return page.$eval("#cueLine", (el) => ({
        text: el.textContent,
        colour: getComputedStyle(el).color,
        pulsing: getComputedStyle(el).animationName === "pulse",
    }));
}

async function liveStrip(page) {
    return page.evaluate(() => ({
        song: document.getElementById("songLine").textContent,
        cue: document.getElementById("cueLine").textContent,
        dot: getComputedStyle(document.getElementById("liveDot")).backgroundColor,
    }));
}

const hex = (c) => c.repeat(32);

//==============================================================================
describe("identity and the role picker", () => {
    it("opens the picker on a first visit, and nothing but the state poll reaches the API", async () => {
        const server = await newServer();
        const page = await openPhone(browser, server.origin + "/");

        assert.ok(await page.isVisible("#picker"));
        assert.equal(await page.textContent("#picker .pk-title"), "WHO ARE YOU?");
        assert.equal(await page.getAttribute("#nameInput", "placeholder"), "your name (optional)");

        // Long enough for every other timer (messages 700 ms, users 2500 ms, join 5000 ms) to fire.
        await waitFor(() => server.served("/state").length >= 8, { timeout: 15000, what: "8 state polls" });

        const api = server.requests.filter((r) => API_PATHS.includes(r.path)).map((r) => `${r.method} ${r.path}`);
        assert.deepEqual([...new Set(api)], ["GET /state"]);
        assert.equal(await storage(page, "vexora_me"), null);
        assert.equal(await page.textContent("#rolePill .txt"), "SET ROLE");

        // Behind the picker the sidebar has no groups yet.
        assert.deepEqual(await sidebarRows(page, "#sbGroups"), []);
        assert.equal(await page.textContent("#sbDirect"), "Pick your role first");
        assert.deepEqual(page.errors, []);
    });

    it("shows the fourteen roles with their badges, descriptions and colours", async () => {
        const server = await newServer();
        const page = await openPhone(browser, server.origin + "/");
        const roles = await page.$$eval("#roleGrid .role-btn", (els) => els.map((b) => {
            const badge = b.querySelector(".badge");
            return [b.getAttribute("data-role"), badge.textContent, b.querySelector(".role-desc").textContent,
                getComputedStyle(b).borderLeftColor, getComputedStyle(badge).backgroundColor, getComputedStyle(badge).color];
        }));

        const band = ["rgb(0, 26, 51)", BLUE];
        const expected = [
            ["MD", "MD", "Bandleader / MD", GREEN, "rgb(0, 51, 34)", GREEN],
            ["DRUMS", "DRUMS", "Drummer", BLUE, ...band],
            ["BASS", "BASS", "Bass", BLUE, ...band],
            ["GUITAR", "GUITAR", "Guitar", BLUE, ...band],
            ["KEYS", "KEYS", "Keys / piano", BLUE, ...band],
            ["VOCALS", "VOCALS", "Vocals", BLUE, ...band],
            ["HORNS", "HORNS", "Horns / brass", BLUE, ...band],
            ["BAND", "BAND", "Other musician", BLUE, ...band],
            ["FOH", "FOH", "Sound (front of house)", AMBER, "rgb(51, 33, 0)", AMBER],
            ["MON", "MONITOR", "Monitor engineer", AMBER, "rgb(0, 51, 51)", "rgb(0, 208, 208)"],
            ["LX", "LIGHTS", "Lighting", AMBER, "rgb(34, 0, 51)", "rgb(187, 102, 255)"],
            ["VFX", "VISUALS", "Video / screens", AMBER, "rgb(51, 0, 34)", "rgb(255, 68, 170)"],
            ["SM", "STAGE", "Stage manager", AMBER, "rgb(34, 34, 48)", "rgb(170, 170, 170)"],
            ["TM", "TOUR", "Tour manager", AMBER, "rgb(34, 34, 48)", "rgb(170, 170, 170)"],
        ];
        assert.deepEqual(roles, expected);
    });

    it("stores the picked identity, joins with it, and keeps the id on a second pick", async () => {
        const server = await newServer();
        const page = await openPhone(browser, server.origin + "/");

        await pickRole(page, "DRUMS", "  Ana  ");
        const first = await storage(page, "vexora_me");
        assert.match(first.id, /^[0-9a-f]{32}$/);
        assert.deepEqual(first, { id: first.id, role: "DRUMS", roleBadge: "DRUMS", name: "Ana", group: "musicians" });
        await waitFor(() => server.served("/join").find((r) => r.json?.id === first.id && r.json.role === "DRUMS"),
                      { what: "a join with the new identity" });
        assert.deepEqual(server.served("/join").find((r) => r.json?.id === first.id).json,
                         { id: first.id, role: "DRUMS", name: "Ana" });
        assert.equal(await page.textContent("#rolePill .txt"), "DRUMS ANA");
        assert.equal(await page.$eval("#rolePill .pdot", (d) => getComputedStyle(d).color), BLUE);

        // The pill reopens the picker with the name filled in.
        await page.click("#rolePill");
        assert.ok(await page.isVisible("#picker"));
        assert.equal(await page.inputValue("#nameInput"), "Ana");
        await pickRole(page, "MON", "");

        const second = await storage(page, "vexora_me");
        assert.deepEqual(second, { id: first.id, role: "MON", roleBadge: "MONITOR", name: "", group: "engineers" });
        await waitFor(() => server.served("/join").find((r) => r.json?.role === "MON"), { what: "a join as MON" });
        assert.deepEqual(server.served("/join").find((r) => r.json?.role === "MON").json, { id: first.id, role: "MON", name: "" });
        assert.equal(await page.textContent("#rolePill .txt"), "MONITOR");

        // The identity survives a reload: no picker, same pill.
        await page.reload();
        assert.equal(await page.textContent("#rolePill .txt"), "MONITOR");
        assert.ok(!(await page.isVisible("#picker")));
    });

    it("offers each role its quick replies followed by the universal ones, without repeats", async () => {
        const server = await newServer();
        const cases = [
            ["DRUMS", ["Volume in my IEM", "More click", "Less click", "More vocals in IEM", "Less vocals in IEM",
                "More bass in IEM", "Tempo check", "Ready", "Got it", "Tuning", "Lost", "Standby", "Hold", "Standing by"]],
            ["MD", ["Take the bridge", "Last chorus", "Push it!", "Bring it down", "Vamp on this", "Skip to outro",
                "Watch me", "Ready in 1", "Solo coming", "Big finish", "Repeat section", "Skip next song", "Talk break",
                "Hold", "Ready?", "Ready", "Standby", "Got it", "Standing by"]],
            ["MON", ["Adjusting your mix", "More you?", "Less click?", "Issue resolved", "Standing by", "IEM signal lost",
                "Ready", "Standby", "Got it", "Hold"]],
            ["TM", ["Bus call 30", "Bus call 15", "Lobby call", "Soundcheck in 30", "Show in 30", "All in", "All clear",
                ...UNIVERSAL]],
        ];
        const page = await openPhone(browser, server.origin + "/");
        assert.deepEqual(await chips(page), UNIVERSAL); // before a role is picked
        for (const [role, expected] of cases) {
            if (!(await page.isVisible("#picker"))) await page.click("#rolePill");
            await pickRole(page, role, "x");
            assert.deepEqual(await chips(page), expected, role);
        }
    });

    it("offers each group only its own channel and never asks for the other's unread count", async () => {
        const server = await newServer();
        const cases = [
            { id: hex("1"), role: "DRUMS", group: "musicians", groups: ["General", "Musicians"], tags: ["ALL", "BAND"], other: "engineers" },
            { id: hex("2"), role: "FOH", group: "engineers", groups: ["General", "Engineers"], tags: ["ALL", "CREW"], other: "musicians" },
        ];
        const pages = [];
        for (const c of cases)
            pages.push(await openPhone(browser, server.origin + "/", { identity: identity(c.id, c.role, "", c.role, c.group) }));

        for (const [i, c] of cases.entries()) {
            const page = pages[i];
            await openSidebar(page);
            const groups = await sidebarRows(page, "#sbGroups");
            assert.deepEqual(groups.map((g) => g.label), c.groups, c.role);
            assert.deepEqual(groups.map((g) => g.tag), c.tags, c.role);
            assert.deepEqual(groups.map((g) => g.active), [true, false], c.role);

            // Once the other phone is listed, the unread request names general, the group and the direct channel.
            const dm = "dm:" + [cases[0].id, cases[1].id].sort().join("_");
            const req = await waitFor(() => server.served("/unread").find(
                (r) => r.json?.fromId === c.id && r.json.channels.split(",").includes(dm)), { what: `${c.role}'s unread request` });
            assert.deepEqual(req.json.channels.split(","), ["general", c.group, dm], c.role);
            assert.equal(req.json.since, "0,0,0");
            assert.ok(server.served("/unread").filter((r) => r.json?.fromId === c.id)
                .every((r) => !r.json.channels.split(",").includes(c.other)), c.role);
        }
    });
});

//==============================================================================
describe("chat between two phones", () => {
    it("delivers messages with badge, name and local time; own rows on the right, quick replies bold", async () => {
        const server = await newServer();
        const kim = identity(hex("a"), "KEYS", "Kim");
        const lou = identity(hex("b"), "LX", "Lou", "LIGHTS", "engineers");
        const a = await openPhone(browser, server.origin + "/", { identity: kim });
        const b = await openPhone(browser, server.origin + "/", { identity: lou });
        await waitFor(async () => (await b.textContent("#feed")) === "No messages yet", { what: "B's empty feed" });

        await a.fill("#msgInput", "  Hello crew  ");
        await a.press("#msgInput", "Enter");
        assert.equal(await a.inputValue("#msgInput"), "");

        await waitFor(async () => (await feedRows(b)).length === 1, { what: "the message on phone B" });
        const post = server.served("/msg")[0];
        assert.deepEqual(post.json, { fromId: kim.id, role: "KEYS", name: "Kim", channel: "general", text: "Hello crew", preset: false });
        assert.equal(post.method, "POST");

        const [stored] = await server.messages();
        const [row] = await feedRows(b);
        assert.deepEqual(row, {
            own: false, badge: "KEYS", badgeClasses: ["r-KEYS"], badgeColours: ["rgb(0, 26, 51)", BLUE], name: "Kim",
            time: hhmm(stored.ts), text: "Hello crew", weight: "400", align: "flex-start", background: "rgb(19, 19, 26)",
        });
        await waitFor(async () => (await feedRows(a)).length === 1, { what: "the message on phone A" });
        const [mine] = await feedRows(a);
        assert.equal(mine.own, true);
        assert.equal(mine.align, "flex-end");
        assert.equal(mine.background, "rgb(15, 26, 20)");

        // Someone else's message notifies (group kind: one 50 ms pulse); no sound before the first tap.
        assert.ok((await b.evaluate(() => window.__vibrations)).includes(50));
        assert.deepEqual(await b.evaluate(() => window.__tones), []);
        assert.deepEqual(await a.evaluate(() => window.__vibrations), []);

        // A quick reply: preset true, bold on both phones.
        await a.click('#quick .chip:text-is("More click")');
        await waitFor(async () => (await feedRows(b)).length === 2, { what: "the quick reply on phone B" });
        assert.deepEqual(server.served("/msg")[1].json,
                         { fromId: kim.id, role: "KEYS", name: "Kim", channel: "general", text: "More click", preset: true });
        assert.equal((await feedRows(b))[1].weight, "700");
        await waitFor(async () => (await feedRows(a))[1]?.weight === "700", { what: "the bold quick reply on phone A" });
    });

    it("raises unread badges in the sidebar and clears them when the channel is opened", async () => {
        const server = await newServer();
        const kim = identity(hex("a"), "KEYS", "Kim");
        const bo = identity(hex("c"), "BASS", "Bo");
        const a = await openPhone(browser, server.origin + "/", { identity: kim });
        const b = await openPhone(browser, server.origin + "/", { identity: bo });

        await openSidebar(b);
        await b.click('#sbGroups [data-channel="musicians"]');
        assert.equal(await b.textContent("#chanTitle"), "MUSICIANS");
        assert.equal(await b.textContent("#chanSub"), "band only");
        assert.ok(!(await b.isVisible("#sidebar.open")));

        await server.post("/msg", { fromId: kim.id, role: "KEYS", name: "Kim", channel: "general", text: "one" });
        await server.post("/msg", { fromId: kim.id, role: "KEYS", name: "Kim", channel: "general", text: "two" });
        await waitFor(async () => (await storage(b, "vexora_unread"))?.general === 2, { what: "two unread in general" });
        await openSidebar(b);
        await waitFor(async () => (await sidebarRows(b, "#sbGroups"))[0].unread === "2", { what: "the badge 2 on General" });
        assert.ok((await b.evaluate(() => window.__vibrations)).includes(50));

        await b.click('#sbGroups [data-channel="general"]');
        await waitFor(async () => (await feedRows(b)).length === 2, { what: "the rebuilt general feed" });
        const newest = (await server.messages()).at(-1).id;
        await waitFor(async () => (await storage(b, "vexora_unreadSince"))?.general === newest, { what: "the read mark" });
        assert.equal((await storage(b, "vexora_unread")).general, 0);

        // Later unread polls keep it cleared.
        await server.waitForMore("/unread", 3);
        await openSidebar(b);
        assert.equal((await sidebarRows(b, "#sbGroups"))[0].unread, null);
        assert.deepEqual([a.errors, b.errors], [[], []]);
    });

    it("names the direct channel between b1 and a7 dm:a7_b1 on both phones", async () => {
        const server = await newServer();
        const sam = identity("b1", "SM", "Sam", "STAGE", "engineers");
        const bo = identity("a7", "BASS", "Bo");
        const a = await openPhone(browser, server.origin + "/", { identity: sam });
        const b = await openPhone(browser, server.origin + "/", { identity: bo });

        for (const [page, label, tag] of [[a, "Bo", "BASS"], [b, "Sam", "STAGE"]]) {
            await openSidebar(page);
            await waitFor(async () => (await sidebarRows(page, "#sbDirect")).length === 1, { what: `${label} in the direct list` });
            const [row] = await sidebarRows(page, "#sbDirect");
            assert.deepEqual([row.channel, row.label, row.tag], ["dm:a7_b1", label, tag]);
        }

        await a.click('#sbDirect [data-channel="dm:a7_b1"]');
        assert.equal(await a.textContent("#chanTitle"), "BO");
        assert.equal(await a.textContent("#chanSub"), "BASS \u00B7 DIRECT");
        await a.fill("#msgInput", "psst");
        await a.click("#sendBtn");
        await waitFor(() => server.served("/msg").length === 1, { what: "the direct post" });
        assert.equal(server.served("/msg")[0].json.channel, "dm:a7_b1");
        await waitFor(() => server.served("/messages").some((r) => r.target.includes("channel=dm%3Aa7_b1")),
                      { what: "a poll of the direct channel" });

        // Phone B, still in general, sees the badge on Sam's row, then opens it.
        await waitFor(async () => (await sidebarRows(b, "#sbDirect"))[0]?.unread === "1", { what: "B's direct badge" });
        await b.click('#sbDirect [data-channel="dm:a7_b1"]');
        assert.equal(await b.textContent("#chanTitle"), "SAM");
        assert.equal(await b.textContent("#chanSub"), "STAGE \u00B7 DIRECT");
        await waitFor(async () => (await feedRows(b)).length === 1, { what: "the direct message on B" });
        const [row] = await feedRows(b);
        assert.deepEqual([row.badge, row.name, row.text], ["STAGE", "Sam", "psst"]);
        assert.ok((await b.evaluate(() => window.__vibrations)).some((p) => JSON.stringify(p) === "[60,40,60]"),
                  "a direct message vibrates 60, 40, 60");

        await b.fill("#msgInput", "ok");
        await b.press("#msgInput", "Enter");
        await waitFor(async () => (await feedRows(a)).map((r) => r.text).join() === "psst,ok", { what: "the reply on A" });
        assert.deepEqual(server.served("/msg").map((r) => r.json.channel), ["dm:a7_b1", "dm:a7_b1"]);
        await openSidebar(b);
        assert.equal((await sidebarRows(b, "#sbDirect"))[0].unread, null);
    });

    it("titles a direct channel by the other user, and DIRECT / unknown user once they are no longer listed", async () => {
        const server = await newServer();
        const page = await openPhone(browser, server.origin + "/", { identity: identity("a7", "BASS", "Bo") });
        await server.post("/join", { id: "zz", role: "MON", name: "" });
        await openSidebar(page);
        await waitFor(async () => (await sidebarRows(page, "#sbDirect"))[0]?.label === "MONITOR", { what: "the nameless user" });
        await page.click('#sbDirect [data-channel="dm:a7_zz"]');
        assert.equal(await page.textContent("#chanTitle"), "MONITOR");
        assert.equal(await page.textContent("#chanSub"), "MONITOR \u00B7 DIRECT");

        // The user drops out of the list (as after 30 s unseen): the channel keeps working.
        await page.route("**/users", (route) => route.fulfill({ json: { users: [] } }));
        await waitFor(async () => (await page.textContent("#chanTitle")) === "DIRECT", { what: "the fallback title" });
        assert.equal(await page.textContent("#chanSub"), "unknown user");
        await page.fill("#msgInput", "still there?");
        await page.press("#msgInput", "Enter");
        await waitFor(async () => (await feedRows(page)).length === 1, { what: "the message" });
        assert.equal(server.served("/msg")[0].json.channel, "dm:a7_zz");
        await openSidebar(page);
        assert.equal(await page.textContent("#sbDirect"), "No one else online");
    });

    it("keeps the newest 120 rows and scrolls to the bottom", async () => {
        const server = await newServer();
        for (let i = 1; i <= 125; i++)
            await server.post("/msg", { fromId: "foh", role: "FOH", name: "Finn", channel: "general", text: `line ${i}` });
        const page = await openPhone(browser, server.origin + "/", { identity: identity(hex("8"), "KEYS", "Kai") });
        await waitFor(async () => (await feedRows(page)).at(-1)?.text === "line 125", { what: "the newest message" });
        await server.post("/msg", { fromId: "foh", role: "FOH", name: "Finn", channel: "general", text: "line 126" });
        await waitFor(async () => (await feedRows(page)).at(-1)?.text === "line 126", { what: "one more message" });

        const rows = await feedRows(page);
        assert.equal(rows.length, 120);
        assert.deepEqual([rows[0].text, rows[119].text], ["line 7", "line 126"]);
        const scroll = await page.$eval("#feed", (f) => f.scrollHeight - f.scrollTop - f.clientHeight);
        assert.ok(scroll <= 1, `${scroll} px left below the view`);
    });

    it("accepts at most 500 characters in the input", async () => {
        const server = await newServer();
        const page = await openPhone(browser, server.origin + "/", { identity: identity(hex("d"), "VOCALS", "Vi") });
        assert.equal(await page.getAttribute("#msgInput", "maxlength"), "500");
        await page.click("#msgInput");
        await page.keyboard.insertText("x".repeat(499) + "yz" + "w".repeat(99));
        assert.equal((await page.inputValue("#msgInput")).length, 500);
        await page.press("#msgInput", "Enter");
        await waitFor(() => server.served("/msg").length === 1, { what: "the post" });
        assert.equal(server.served("/msg")[0].json.text, "x".repeat(499) + "y");
        await waitFor(async () => (await feedRows(page))[0]?.text.length === 500, { what: "the 500-character row" });
    });
});

//==============================================================================
describe("live strip", () => {
    it("shows standing by, the countdown text and colour by bars, and the live dot", async () => {
        const server = await newServer();
        const page = await openPhone(browser, server.origin + "/");
        const playing = { playing: true, cuePlaying: false, songName: "Opener", songIndex: 0, currentSection: "Intro",
            nextCueName: "Verse", barsUntilSection: 6 };

        const cases = [
            { state: { ...playing, playing: false }, song: "STANDING BY", cue: "", dot: GREY },
            { state: playing, song: "OPENER", cue: "VERSE \u00B7 6b", colour: GREEN, pulsing: false, dot: GREEN },
            { state: { ...playing, barsUntilSection: 3.2 }, cue: "VERSE \u00B7 4b", colour: AMBER, pulsing: false },
            { state: { ...playing, barsUntilSection: 0.5 }, cue: "VERSE \u00B7 1b", colour: RED, pulsing: false },
            { state: { ...playing, barsUntilSection: 4 }, cue: "VERSE \u00B7 4b", colour: AMBER, pulsing: false },
            { state: { ...playing, barsUntilSection: 1 }, cue: "VERSE \u00B7 1b", colour: AMBER, pulsing: false },
            { state: { ...playing, barsUntilSection: 4.001 }, cue: "VERSE \u00B7 5b", colour: GREEN, pulsing: false },
            { state: { ...playing, barsUntilSection: 0 }, cue: "VERSE \u25B6", colour: GREEN, pulsing: true },
            { state: { ...playing, nextCueName: "" }, song: "OPENER", cue: "" },
            { state: { ...playing, songName: "" }, song: "STANDING BY", cue: "VERSE \u00B7 6b" },
        ];

        for (const c of cases) {
            await server.setState(c.state);
            const what = JSON.stringify(c.state);
            await waitFor(async () => {
                const s = await liveStrip(page);
                return s.cue === c.cue && (c.song === undefined || s.song === c.song) && (c.dot === undefined || s.dot === c.dot);
            }, { what: `the strip for ${what}` });
            if (c.colour) {
                const line = await cueLine(page);
                assert.deepEqual([line.colour, line.pulsing], [c.colour, c.pulsing], what);
            }
        }
        assert.deepEqual(page.errors, []);
    });

    it("keeps a fired section on the strip for five seconds after its cue", async () => {
        const server = await newServer();
        await server.setState({ playing: true, songName: "Opener", nextCueName: "Chorus", barsUntilSection: 2 });
        const page = await openPhone(browser, server.origin + "/");
        await waitFor(async () => (await liveStrip(page)).cue === "CHORUS \u00B7 2b", { what: "the countdown" });

        await server.setState({ cuePlaying: true, currentSection: "Chorus", nextCueName: "Bridge", barsUntilSection: 8 });
        await waitFor(async () => (await liveStrip(page)).cue === "\u25B6 CHORUS", { what: "the fired section" });
        assert.equal((await cueLine(page)).pulsing, true);
        await server.setState({ cuePlaying: false });

        await waitFor(async () => (await liveStrip(page)).cue === "BRIDGE \u00B7 8b", { timeout: 12000, what: "the next countdown" });
        const timeline = await page.evaluate(() => window.__cueLine);
        const shown = timeline.findIndex((t) => t.text === "\u25B6 CHORUS");
        const ended = timeline.findIndex((t) => t.text === "BRIDGE \u00B7 8b");
        assert.deepEqual(timeline.slice(shown, ended).map((t) => t.text).filter((t) => t !== "\u25B6 CHORUS"), []);
        const dwell = timeline[ended].at - timeline[shown].at;
        assert.ok(dwell >= 4900 && dwell <= 5000 + 2 * 800 + 1500, `dwell of ${dwell} ms`);

        // A cue with neither section nor next cue shows NOW.
        await server.setState({ cuePlaying: true, currentSection: "", nextCueName: "" });
        await waitFor(async () => (await liveStrip(page)).cue === "\u25B6 NOW", { what: "NOW" });
    });

    it("alerts on a song change but not on the first state, with vibration and chime", async () => {
        const server = await newServer();
        await server.setState({ songIndex: 2, songName: "Opener" });
        const page = await openPhone(browser, server.origin + "/", { identity: identity(hex("7"), "MD", "Mo", "MD") });
        await server.waitForMore("/state", 3);
        assert.ok(!(await page.isVisible("#songAlert")), "no alert for the first state");

        // The first tap unlocks the audio with one silent tone.
        await page.click("#songLine");
        await waitFor(async () => (await page.evaluate(() => window.__tones)).length === 1, { what: "the unlock tone" });
        await page.evaluate(() => { window.__tones = []; window.__vibrations = []; });

        await server.setState({ songIndex: 3, songName: "Hey Jude" });
        await page.waitForSelector("#songAlert", { state: "visible" });
        const shownAt = Date.now();
        assert.equal(await page.textContent("#songAlert .alert-kicker"), "SONG INCOMING");
        assert.equal(await page.textContent("#alertSong"), "HEY JUDE");
        assert.equal(await page.textContent("#alertOk"), "GOT IT");
        assert.deepEqual(await page.evaluate(() => window.__vibrations), [[120, 60, 120, 60, 300]]);
        assert.deepEqual(await page.evaluate(() => window.__tones), [440, 550, 660]);

        // It closes itself after seven seconds, and the same index does not alert again.
        await page.waitForSelector("#songAlert", { state: "hidden", timeout: 12000 });
        assert.ok(Date.now() - shownAt >= 6500, `closed after ${Date.now() - shownAt} ms`);
        await server.waitForMore("/state", 2);
        assert.ok(!(await page.isVisible("#songAlert")));

        // A nameless song; the button closes it.
        await server.setState({ songIndex: 4, songName: "" });
        await page.waitForSelector("#songAlert", { state: "visible" });
        assert.equal(await page.textContent("#alertSong"), "NEXT SONG");
        await page.click("#alertOk");
        assert.ok(!(await page.isVisible("#songAlert")));
    });

    it("plays chimes only when sound is on, except the song chime", async () => {
        const server = await newServer();
        const me = identity(hex("e"), "GUITAR", "Gus");
        const page = await openPhone(browser, server.origin + "/", { identity: me });
        await page.click("#songLine");
        await waitFor(async () => (await page.evaluate(() => window.__tones)).length === 1, { what: "the unlock tone" });

        await openSidebar(page);
        const sound = () => sidebarRows(page, "#sbCrew").then((rows) => rows[1]);
        assert.deepEqual(await sound(), { channel: null, label: "Notification sound", tag: "ON", unread: null, active: false,
            icon: "\uD83D\uDD0A" });
        await page.click('#sbCrew .sb-row:has-text("Notification sound")');
        assert.equal(await storage(page, "vexora_sound"), "off");
        assert.deepEqual([(await sound()).tag, (await sound()).icon], ["OFF", "\uD83D\uDD07"]);
        await page.click("#scrim", { position: { x: 370, y: 400 } });

        await page.evaluate(() => { window.__tones = []; });
        await server.post("/msg", { fromId: "other", role: "FOH", name: "Fay", channel: "general", text: "quiet" });
        await waitFor(async () => (await feedRows(page)).length === 1, { what: "the message" });
        await server.setState({ songIndex: 1, songName: "Loud" });
        await page.waitForSelector("#songAlert", { state: "visible" });
        assert.deepEqual(await page.evaluate(() => window.__tones), [440, 550, 660], "song chime only");
        await page.click("#alertOk");

        await openSidebar(page);
        await page.evaluate(() => { window.__tones = []; });
        await page.click('#sbCrew .sb-row:has-text("Notification sound")');
        assert.equal(await storage(page, "vexora_sound"), "on");
        // Switching on unlocks (a silent 440 Hz tone) and plays the group chime.
        assert.deepEqual((await page.evaluate(() => window.__tones)).filter((f) => f !== 440), [550]);
        await page.click("#scrim", { position: { x: 370, y: 400 } });
        await page.evaluate(() => { window.__tones = []; });
        await server.post("/msg", { fromId: "other", role: "FOH", name: "Fay", channel: "general", text: "loud" });
        await waitFor(async () => (await page.evaluate(() => window.__tones)).includes(550), { what: "the chat chime" });
    });

    it("shows RECONNECTING... after the server stops and recovers when it is back", async () => {
        const server = await newServer();
        await server.setState({ playing: true, songName: "Opener", nextCueName: "Verse", barsUntilSection: 6 });
        const page = await openPhone(browser, server.origin + "/");
        await waitFor(async () => (await liveStrip(page)).song === "OPENER", { what: "the song" });

        await server.stop();
        await waitFor(async () => {
            const s = await liveStrip(page);
            return s.song === "RECONNECTING..." && s.cue === "" && s.dot === RED;
        }, { what: "the reconnecting strip" });

        await server.restart();
        await waitFor(async () => {
            const s = await liveStrip(page);
            return s.song === "OPENER" && s.cue === "VERSE \u00B7 6b" && s.dot === GREEN;
        }, { what: "the recovered strip" });
    });
});

//==============================================================================
describe("a host that drops off the network, and a phone that wakes", () => {
    it("aborts a state poll the host never answers and shows RECONNECTING... within about five seconds", async () => {
        const server = await newServer();
        await server.setState({ playing: true, songName: "Opener", nextCueName: "Verse", barsUntilSection: 6 });
        // A LAN origin: no service worker between the page and the network.
        const page = await openPhone(browser, server.lanOrigin + "/");
        await waitFor(async () => (await liveStrip(page)).song === "OPENER", { what: "the song" });

        // From now on no state request is ever answered (the host left the Wi-Fi).
        const held = [];
        await page.route("**/state*", (route) => { held.push(route); });
        const droppedAt = Date.now();
        await waitFor(async () => (await liveStrip(page)).song === "RECONNECTING...", { timeout: 10000, what: "RECONNECTING..." });
        const after = Date.now() - droppedAt;
        // The fourth unanswered poll fails at most 3 × 800 ms + 2 s after the drop.
        assert.ok(after <= 6000, `RECONNECTING... after ${after} ms`);
        assert.ok(after >= 2000, `needs unanswered polls to time out, not fail at once (${after} ms)`);
        assert.equal((await liveStrip(page)).dot, RED);

        // Back on the network: the next poll recovers.
        await page.unroute("**/state*");
        await waitFor(async () => (await liveStrip(page)).song === "OPENER", { what: "recovered" });
        assert.deepEqual(page.errors, []);
    });

    it("polls at once when the page is shown again after a screen lock", async () => {
        const server = await newServer();
        await server.setState({ playing: true, songName: "Opener" });
        const page = await openPhone(browser, server.lanOrigin + "/", {
            identity: identity(hex("7"), "LX", "Lee", "LIGHTS", "engineers"),
            beforeLoad: (p) => p.clock.install(),
        });
        await waitFor(async () => (await liveStrip(page)).song === "OPENER", { what: "the song" });

        // Locked: the phone holds the page's timers, so nothing is polled.
        await setVisibility(page, "hidden");
        await page.clock.pauseAt(Date.now() + 1000);
        await new Promise((r) => setTimeout(r, 300));
        const before = Object.fromEntries(["/state", "/messages", "/users", "/join"].map((p) => [p, server.served(p).length]));
        await server.setState({ songName: "Closer" });
        await new Promise((r) => setTimeout(r, 1500));
        assert.equal(server.served("/state").length, before["/state"], "no polls while the timers are held");

        // Unlocked: state, messages, users and presence at once, with the timers still held.
        await setVisibility(page, "visible");
        await waitFor(async () => (await liveStrip(page)).song === "CLOSER", { timeout: 2000, what: "the new song" });
        for (const p of ["/state", "/messages", "/users", "/join"])
            await waitFor(() => server.served(p).length > before[p], { timeout: 2000, what: `${p} after waking` });

        // Hiding again asks for nothing.
        const shown = server.served("/state").length;
        await setVisibility(page, "hidden");
        await new Promise((r) => setTimeout(r, 500));
        assert.equal(server.served("/state").length, shown);
        assert.deepEqual(page.errors, []);
    });
});

//==============================================================================
describe("markup from users and the server stays text", () => {
    it("shows names, roles, texts and song names literally and runs nothing", async () => {
        const server = await newServer();
        const evil = [
            `<img src=x onerror="window.__xss=(window.__xss||0)+1">`,
            `"><script>window.__xss=(window.__xss||0)+1</script>`,
            `'><svg onload="window.__xss=(window.__xss||0)+1"></svg>`,
            `&amp; &lt;b&gt;bold&lt;/b&gt; <b>x</b>`,
        ];
        // Within the server's limits: roles at most 16 characters, names 40.
        const role = `"><img src=x>`;
        const names = [`<img src=x onerror="window.__xss=1">`, `"><script>window.__xss=1</script>`];
        assert.deepEqual(await server.post("/join", { id: "evil", role, name: names[0] }), { ok: true });
        for (const text of evil)
            assert.deepEqual(await server.post("/msg", { fromId: "evil", role, name: names[1], channel: "general", text }), { ok: true });
        await server.setState({ playing: true, songIndex: 0, songName: evil[0], nextCueName: evil[2], barsUntilSection: 2 });

        const page = await openPhone(browser, server.origin + "/", { identity: identity(hex("f"), "BAND", evil[3]) });
        await waitFor(async () => (await feedRows(page)).length === evil.length, { what: "the messages" });
        const rows = await feedRows(page);
        assert.deepEqual(rows.map((r) => r.text), evil);
        assert.deepEqual(rows.map((r) => [r.badge, r.badgeClasses, r.name]), evil.map(() => [role, [], names[1]]));

        await page.fill("#msgInput", evil[1]);
        await page.press("#msgInput", "Enter");
        await waitFor(async () => (await feedRows(page)).length === evil.length + 1, { what: "own message" });
        assert.equal((await feedRows(page)).at(-1).text, evil[1]);
        assert.equal(await page.textContent("#rolePill .txt"), "BAND " + evil[3].toUpperCase());

        await openSidebar(page);
        await waitFor(async () => (await sidebarRows(page, "#sbDirect")).length === 1, { what: "the direct row" });
        const [row] = await sidebarRows(page, "#sbDirect");
        // Posting re-joins the user with the name of the post.
        assert.deepEqual([row.label, row.tag], [names[1], role]);
        await page.click("#sbDirect .sb-row");
        assert.equal(await page.textContent("#chanTitle"), names[1].toUpperCase());
        assert.equal(await page.textContent("#chanSub"), role + " \u00B7 DIRECT");

        await waitFor(async () => (await liveStrip(page)).song === evil[0].toUpperCase(), { what: "the song line" });
        assert.equal((await liveStrip(page)).cue, evil[2].toUpperCase() + " \u00B7 2b");
        await server.setState({ songIndex: 1 });
        await page.waitForSelector("#songAlert", { state: "visible" });
        assert.equal(await page.textContent("#alertSong"), evil[0].toUpperCase());

        await server.waitForMore("/state", 2);
        assert.equal(await page.evaluate(() => window.__xss), undefined);
        assert.deepEqual(page.dialogs, []);
        assert.equal(await page.evaluate(() => document.querySelectorAll("img, svg, b:not(.share-hint b)").length), 0);
        // The page's own scripts (the QR library, the chat, the control view): none injected.
        assert.equal(await page.evaluate(() => document.scripts.length), 3);
    });
});

//==============================================================================
describe("offline shell and insecure origins", () => {
    it("installs the service worker on 127.0.0.1 and loads from its cache with the server stopped", async () => {
        const server = await newServer();
        const page = await openPhone(browser, server.origin + "/", { identity: identity(hex("9"), "SM", "Sue", "STAGE", "engineers") });
        assert.equal(await page.evaluate(() => window.isSecureContext), true);
        await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 15000 });

        await server.waitForMore("/state", 2);
        await server.waitForMore("/messages", 2);
        const cached = await page.evaluate(async () => {
            const names = await caches.keys();
            const cache = await caches.open("vexora-comms-v1");
            return { names, paths: (await cache.keys()).map((r) => new URL(r.url).pathname) };
        });
        assert.deepEqual(cached.names, ["vexora-comms-v1"]);
        for (const p of ["/", "/icon.svg", "/manifest.json"]) assert.ok(cached.paths.includes(p), p);
        for (const p of API_PATHS) assert.ok(!cached.paths.includes(p), `${p} is never cached`);

        await server.stop();
        await page.reload();
        assert.equal(await page.title(), "Vexora Comms");
        assert.equal(await page.textContent("#rolePill .txt"), "STAGE SUE");
        await waitFor(async () => (await liveStrip(page)).song === "RECONNECTING...", { what: "reconnecting offline" });

        // Any other page falls back to the cached shell.
        const response = await page.goto(server.origin + "/setlist/tonight");
        assert.equal(response.status(), 200);
        assert.equal(await page.title(), "Vexora Comms");
    });

    it("works on a non-secure LAN origin without service worker, cache storage or clipboard", async () => {
        const server = await newServer();
        const page = await openPhone(browser, server.lanOrigin + "/");
        assert.deepEqual(await page.evaluate(() => [window.isSecureContext, "serviceWorker" in navigator,
            typeof caches, typeof navigator.clipboard]), [false, false, "undefined", "undefined"]);

        await pickRole(page, "VFX", "Val");
        await page.fill("#msgInput", "on the LAN");
        await page.press("#msgInput", "Enter");
        await waitFor(async () => (await feedRows(page)).map((r) => r.text).join() === "on the LAN", { what: "the message" });
        await server.setState({ playing: true, songName: "Opener", nextCueName: "Verse", barsUntilSection: 3.2 });
        await waitFor(async () => (await liveStrip(page)).cue === "VERSE \u00B7 4b", { what: "the live strip" });

        // Sharing falls back to a text area and the copy command.
        await openSidebar(page);
        await page.click('#sbCrew .sb-row:has-text("Share / Invite")');
        assert.equal(await page.textContent("#shareLink"), server.lanOrigin);
        assert.equal(await page.$$eval("#qrBox svg", (s) => s.length), 1);
        await page.click("#copyBtn");
        assert.deepEqual(await page.evaluate(() => window.__copied), [{ ok: true, text: server.lanOrigin }]);
        assert.equal(await page.textContent("#copyBtn"), "COPIED \u2713");
        await waitFor(async () => (await page.textContent("#copyBtn")) === "COPY LINK", { what: "the button to reset" });
        assert.equal(await page.evaluate(() => document.querySelectorAll("textarea").length), 0);
        assert.deepEqual(page.errors, []);
        assert.equal(server.served("/sw.js").length, 0);
    });
});

//==============================================================================
describe("share box and served files", () => {
    it("serves /qrcode.js byte for byte as the npm package publishes it", async () => {
        const server = await newServer();
        const r = await fetch(server.origin + "/qrcode.js");
        assert.equal(r.headers.get("content-type"), "application/javascript; charset=utf-8");
        assert.ok(Buffer.from(await r.arrayBuffer()).equals(readFileSync(qrcodeFile)));
    });

    it("draws a margin-free scalable QR code (level M) of the LAN address and copies it", async () => {
        const server = await newServer();
        const lanUrl = `http://192.168.50.2:${server.port}`;
        server.send("crew " + JSON.stringify({ url: lanUrl, lanUrl }));
        await server.next("OK crew");
        const page = await openPhone(browser, server.origin + "/", {
            identity: identity(hex("4"), "TM", "Tom", "TOUR", "engineers"), permissions: ["clipboard-read", "clipboard-write"] });
        await openSidebar(page);
        const crew = await sidebarRows(page, "#sbCrew");
        assert.deepEqual([crew[0].label, crew[0].tag, crew[0].icon], ["Share / Invite", "QR", "\u2197"]);
        await page.click('#sbCrew .sb-row:has-text("Share / Invite")');
        assert.ok(!(await page.isVisible("#sidebar.open")));
        assert.equal(await page.textContent("#share .share-title"), "INVITE THE CREW");
        await waitFor(async () => (await page.textContent("#shareLink")) === lanUrl, { what: "the LAN address" });
        assert.ok(!(await page.isVisible("#shareByName")), "no .local name published: nothing beside it");
        assert.deepEqual(await page.$$eval("#share .share-hint", (h) => h.map((e) => e.innerHTML)),
                         ["Scan with any phone camera", "Tap <b>Add to Home Screen</b> after page loads"]);

        const svg = await page.$eval("#qrBox svg", (s) => ({
            viewBox: s.getAttribute("viewBox"), width: s.getAttribute("width"), d: s.querySelector("path").getAttribute("d") }));
        const box = await page.$eval("#qrBox", (b) => [b.getBoundingClientRect().width, b.getBoundingClientRect().height,
            getComputedStyle(b).backgroundColor]);
        assert.deepEqual(box, [240, 240, "rgb(255, 255, 255)"]);

        // Decode the drawn modules and compare with the library's matrix for the address at level M.
        const expected = qrcode(0, "M");
        expected.addData(lanUrl);
        expected.make();
        const n = expected.getModuleCount();
        const cell = Number(/l(\d+),0/.exec(svg.d)[1]);
        assert.equal(svg.viewBox, `0 0 ${n * cell} ${n * cell}`, "no margin");
        assert.equal(svg.width, null, "scalable");
        const drawn = new Set([...svg.d.matchAll(/M(\d+),(\d+)/g)].map((m) => `${m[2] / cell},${m[1] / cell}`));
        const dark = new Set();
        for (let r = 0; r < n; r++) for (let c = 0; c < n; c++) if (expected.isDark(r, c)) dark.add(`${r},${c}`);
        assert.deepEqual(drawn, dark);

        await page.click("#copyBtn");
        await waitFor(async () => (await page.textContent("#copyBtn")) === "COPIED \u2713", { what: "COPIED" });
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), lanUrl);
        await page.click("#shareClose");
        assert.ok(!(await page.isVisible("#share")));
    });

    it("encodes the LAN address every phone can open, shows the .local name beside it, and says when there is no network", async () => {
        const server = await newServer();
        const crew = { url: `http://vexora.local:${server.port}`, lanUrl: `http://192.168.50.2:${server.port}` };
        server.send("crew " + JSON.stringify(crew));
        await server.next("OK crew");

        // Opened on the DAW's own machine: the QR code is not of 127.0.0.1 nor of the .local name.
        const page = await openPhone(browser, server.origin + "/", {
            identity: identity(hex("6"), "SM", "Sue", "STAGE", "engineers"), permissions: ["clipboard-read", "clipboard-write"] });
        const openBox = async () => {
            await openSidebar(page);
            await page.click('#sbCrew .sb-row:has-text("Share / Invite")');
        };
        const shown = (selector) => page.isVisible(selector);
        await openBox();
        await waitFor(async () => (await page.textContent("#shareLink")) === crew.lanUrl, { what: "the LAN address" });
        assert.equal(await scanQr(page), crew.lanUrl);
        assert.ok(await shown("#shareByName"));
        assert.equal(await page.textContent("#shareByName"), "On the band Wi-Fi, also by name:" + crew.url);
        assert.ok(!(await shown("#shareOffline")));
        assert.equal(server.served("/crew-address").length, 2, "asked once at the start (the show's chat link), once on opening");
        assert.ok(!(await page.isVisible("#showChat")), "a master's page links nowhere else");

        await page.click("#copyBtn");
        await waitFor(async () => (await page.textContent("#copyBtn")) === "COPIED \u2713", { what: "COPIED" });
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), crew.lanUrl, "copies what the QR encodes");

        // The name is lost (published no more): opening again asks afresh; only the LAN address is left.
        await page.click("#shareClose");
        server.send("crew " + JSON.stringify({ url: crew.lanUrl, lanUrl: crew.lanUrl }));
        await server.next("OK crew");
        await openBox();
        await waitFor(async () => !(await shown("#shareByName")), { what: "the name to go" });
        assert.equal(await page.textContent("#shareLink"), crew.lanUrl);
        assert.equal(await scanQr(page), crew.lanUrl);

        // No LAN address (the computer is on no network): no QR code of 127.0.0.1, a plain message instead.
        await page.click("#shareClose");
        server.send("crew " + JSON.stringify({ url: "", lanUrl: "" }));
        await server.next("OK crew");
        await openBox();
        await waitFor(async () => shown("#shareOffline"), { what: "the no-network message" });
        assert.match(await page.textContent("#shareOffline"), /^This computer is not on a network/);
        assert.deepEqual([await shown("#qrBox"), await shown("#copyBtn"), await shown("#shareByName"), await shown("#share .share-hint")],
                         [false, false, false, false], "nothing to scan, copy or type");
        assert.equal(await page.textContent("#shareLink"), "");
        assert.equal(await page.$$eval("#qrBox svg", (s) => s.length), 0);
        await page.screenshot({ path: path.join(artefactsDir, "comms-share-offline-390x844.png") });

        // Back on a network: the QR code returns.
        await page.click("#shareClose");
        server.send("crew " + JSON.stringify(crew));
        await server.next("OK crew");
        await openBox();
        await waitFor(async () => shown("#qrBox svg"), { what: "the QR code again" });
        assert.ok(!(await shown("#shareOffline")));
        assert.ok(await shown("#share .share-hint"));
        assert.equal(await scanQr(page), crew.lanUrl);
        await page.screenshot({ path: path.join(artefactsDir, "comms-share-390x844.png") });
        assert.deepEqual(page.errors, []);
    });

    it("says QR unavailable when the QR library does not load", async () => {
        const server = await newServer();
        const lanUrl = `http://192.168.50.2:${server.port}`;
        server.send("crew " + JSON.stringify({ url: lanUrl, lanUrl }));
        await server.next("OK crew");
        const page = await openPhone(browser, server.origin + "/", {
            identity: identity(hex("5"), "HORNS", "Hal"),
            beforeLoad: (p) => p.route("**/qrcode.js", (route) => route.abort()),
        });
        await openSidebar(page);
        await page.click('#sbCrew .sb-row:has-text("Share / Invite")');
        await waitFor(async () => (await page.textContent("#shareLink")) === lanUrl, { what: "the LAN address" });
        assert.equal(await page.textContent("#qrBox"), "QR unavailable");
    });

    it("serves the manifest, icon and page head installable apps need", async () => {
        const server = await newServer();
        const r = await fetch(server.origin + "/manifest.json");
        assert.equal(r.headers.get("content-type"), "application/manifest+json; charset=utf-8");
        const manifest = await r.json();
        const iconEntry = { src: "/icon.svg", sizes: "any", type: "image/svg+xml" };
        const expected = {
            name: "Vexora Comms", short_name: "Comms", description: "Live show comms for the Vexora Tempolis",
            start_url: "/", scope: "/", display: "standalone", orientation: "portrait", background_color: "#0a0a0d",
            theme_color: "#00ff88", categories: ["music", "productivity"],
            icons: [{ ...iconEntry, purpose: "any" }, { ...iconEntry, purpose: "maskable" }],
        };
        assert.deepEqual(manifest, expected);
        assert.deepEqual(Object.keys(manifest), Object.keys(expected));
        assert.deepEqual(manifest.icons.map(Object.keys), [Object.keys(expected.icons[0]), Object.keys(expected.icons[1])]);

        const page = await openPhone(browser, server.origin + "/");
        const head = await page.evaluate(() => {
            const meta = (n) => document.querySelector(`meta[name="${n}"]`)?.content;
            const link = (rel) => document.querySelector(`link[rel="${rel}"]`)?.getAttribute("href");
            const qr = document.querySelector('script[src="/qrcode.js"]');
            return { lang: document.documentElement.lang, charset: document.characterSet, title: document.title,
                viewport: meta("viewport"), capable: meta("apple-mobile-web-app-capable"),
                statusBar: meta("apple-mobile-web-app-status-bar-style"), appTitle: meta("apple-mobile-web-app-title"),
                theme: meta("theme-color"), manifest: link("manifest"), icon: link("icon"), touchIcon: link("apple-touch-icon"),
                qrDeferred: qr?.defer };
        });
        assert.deepEqual(head, { lang: "en", charset: "UTF-8", title: "Vexora Comms",
            viewport: "width=device-width,initial-scale=1,maximum-scale=1,user-scalable=no", capable: "yes",
            statusBar: "black-translucent", appTitle: "Vexora", theme: "#00ff88", manifest: "/manifest.json",
            icon: "/icon.svg", touchIcon: "/icon.svg", qrDeferred: true });

        // The icon: a green square, a dark monogram in the middle and a dark dot of radius 22 at (416, 416).
        const icon = await page.evaluate(async () => {
            const text = await (await fetch("/icon.svg")).text();
            const svg = new DOMParser().parseFromString(text, "image/svg+xml").documentElement;
            const img = new Image();
            img.src = "/icon.svg";
            await img.decode();
            const canvas = document.createElement("canvas");
            canvas.width = canvas.height = 512;
            const g = canvas.getContext("2d");
            g.drawImage(img, 0, 0, 512, 512);
            const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)).join(",");
            const circle = svg.querySelector("circle");
            return { viewBox: svg.getAttribute("viewBox"), dot: [circle.getAttribute("cx"), circle.getAttribute("cy"), circle.getAttribute("r")],
                corner: at(4, 4), monogram: at(256, 340), dotCentre: at(416, 416), besideDot: at(416 + 30, 416) };
        });
        assert.deepEqual(icon, { viewBox: "0 0 512 512", dot: ["416", "416", "22"], corner: "0,255,136", monogram: "10,10,13",
            dotCentre: "10,10,13", besideDot: "0,255,136" });
        const iconResponse = await fetch(server.origin + "/icon.svg");
        assert.equal(iconResponse.headers.get("content-type"), "image/svg+xml; charset=utf-8");
    });

    it("on a slave's page links at the top to the show's one chat on the master", async () => {
        const server = await newServer();
        const master = "http://192.168.50.1:8765";
        server.send("crew " + JSON.stringify({ url: master, lanUrl: master, showChat: master }));
        await server.next("OK crew");
        const page = await openPhone(browser, server.origin + "/", { identity: identity(hex("7"), "FOH", "Finn") });
        await waitFor(() => page.isVisible("#showChat"), { what: "the link to the master's chat" });
        assert.equal(await page.getAttribute("#showChat", "href"), master);
        const box = await page.$eval("#showChat", (e) => { const r = e.getBoundingClientRect(); return { top: r.top, width: r.width }; });
        assert.deepEqual(box, { top: 0, width: 390 });
        await page.screenshot({ path: path.join(artefactsDir, "comms-phone-slave-390x844.png") });

        // Anything but a web address is not linked.
        server.send("crew " + JSON.stringify({ url: master, lanUrl: master, showChat: "javascript:alert(1)" }));
        await server.next("OK crew");
        const other = await openPhone(browser, server.origin + "/", { identity: identity(hex("8"), "FOH", "Finn") });
        await waitFor(async () => server.served("/crew-address").length >= 2, { what: "the second page's crew address" });
        assert.ok(!(await other.isVisible("#showChat")));
    });

    it("keeps a phone-size screenshot of the page", async () => {
        const server = await newServer();
        await server.setState({ playing: true, songName: "Midnight Drive", songIndex: 0, currentSection: "Verse 1",
            nextCueName: "Chorus", barsUntilSection: 3.2 });
        await server.post("/join", { id: "md", role: "MD", name: "Mara" });
        await server.post("/msg", { fromId: "md", role: "MD", name: "Mara", channel: "general", text: "Last chorus", preset: true });
        await server.post("/msg", { fromId: "foh", role: "FOH", name: "Finn", channel: "general", text: "Vocals up" });
        const page = await openPhone(browser, server.origin + "/", { identity: identity(hex("6"), "DRUMS", "Dee") });
        await page.fill("#msgInput", "More click");
        await page.press("#msgInput", "Enter");
        await waitFor(async () => (await feedRows(page)).length === 3 && (await liveStrip(page)).cue === "CHORUS \u00B7 4b",
                      { what: "the scene" });
        const file = path.join(artefactsDir, "comms-phone-390x844.png");
        await page.screenshot({ path: file });
        await openSidebar(page);
        await waitFor(() => page.$eval("#sidebar", (e) => e.getBoundingClientRect().left === 0), { what: "the sidebar in place" });
        await page.screenshot({ path: path.join(artefactsDir, "comms-phone-sidebar-390x844.png") });
        assert.ok(readFileSync(file).length > 1000);
    });
});

describe("the role picker over the page", () => {
    it("covers the whole page: nothing of the header shows through", async () => {
        const server = await newServer();
        const page = await openPhone(browser, server.origin + "/");
        assert.ok(await page.isVisible("#picker"));

        // Opaque, and on top wherever the header's texts are.
        const background = await page.$eval("#picker", (e) => getComputedStyle(e).backgroundColor);
        assert.equal(background, "rgb(10, 10, 13)");
        const covered = await page.evaluate(() => {
            const picker = document.getElementById("picker");
            return Array.from(document.querySelectorAll(".hdr *")).every((e) => {
                const r = e.getBoundingClientRect();
                if (r.width === 0 || r.height === 0) return true;
                const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
                return top !== null && picker.contains(top);
            });
        });
        assert.ok(covered, "a header element is on top of the picker");
        await page.screenshot({ path: path.join(artefactsDir, "comms-role-picker-390x844.png") });
    });
});
