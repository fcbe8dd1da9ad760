// The bandleader's control view in headless Chromium against a real processor:
// the MD role unlocks it with the PIN set in the window, sees the setlist and
// the sections, and switches songs, GOes and mutes; wrong PINs change nothing
// and five of them lock the phone's address out.
import { after, afterEach, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { createInterface } from "node:readline";
import path from "node:path";
import { artefactsDir, closePhones, identity, launchBrowser, openPhone, repoDir, waitFor } from "./harness.mjs";

const program = process.env.VEXORA_CONTROL_TEST_SERVER ?? path.join(repoDir, "build", "tests", "VexoraControlViewTestServer");

/** The processor behind the page, driven line by line. */
class ControlServer {
    static async start() {
        const s = new ControlServer();
        const line = await s.next("LISTENING");
        s.port = Number(line.slice(10));
        return s;
    }

    constructor() {
        this.lines = [];
        this.waiters = [];
        this.proc = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
        this.exited = new Promise((resolve) => this.proc.on("exit", resolve));
        createInterface({ input: this.proc.stdout }).on("line", (line) => {
            const i = this.waiters.findIndex((w) => line.startsWith(w.prefix));
            if (i >= 0) this.waiters.splice(i, 1)[0].resolve(line);
            else this.lines.push(line);
        });
    }

    next(prefix, timeout = 15000) {
        const i = this.lines.findIndex((l) => l.startsWith(prefix));
        if (i >= 0) return Promise.resolve(this.lines.splice(i, 1)[0]);
        return new Promise((resolve, reject) => {
            const w = { prefix, resolve };
            this.waiters.push(w);
            setTimeout(() => {
                const j = this.waiters.indexOf(w);
                if (j >= 0) { this.waiters.splice(j, 1); reject(new Error(`no ${prefix} from the test server`)); }
            }, timeout);
        });
    }

    async setPin(pin) { this.proc.stdin.write(`pin ${pin}\n`); await this.next("OK pin"); }
    async show() { this.proc.stdin.write("show\n"); return JSON.parse((await this.next("SHOW")).slice(5)); }
    get origin() { return `http://127.0.0.1:${this.port}`; }

    async close() {
        if (this.proc.exitCode === null) {
            this.proc.stdin.end("quit\n");
            const timer = setTimeout(() => this.proc.kill("SIGKILL"), 10000);
            await this.exited;
            clearTimeout(timer);
        }
    }
}

const MD = identity("md-1", "MD", "Ana", "MD", "musicians");
const DRUMS = identity("dr-1", "DRUMS", "Bo", "DRUMS", "musicians");

describe("the bandleader's control view", () => {
    let browser, server;
    before(async () => { browser = await launchBrowser(); });
    after(async () => { await browser?.close(); });
    afterEach(async () => { await closePhones(); await server?.close(); server = null; });

    async function unlock(page, pin) {
        if (!(await page.isVisible("#mdPanel"))) await page.click("#mdOpen");
        await page.fill("#mdPinInput", pin);
        await page.click("#mdPinGo");
    }

    it("is hidden from other roles and off without a PIN", async () => {
        server = await ControlServer.start();
        const md = await openPhone(browser, server.origin, { identity: MD });
        // No PIN set: the MD sees no control button, and the routes refuse.
        await md.waitForTimeout(1500);
        assert.equal(await md.isVisible("#mdOpen"), false);
        const refused = await md.evaluate(async () => (await fetch("/md/view", { headers: { "X-Vexora-Pin": "" } })).status);
        assert.equal(refused, 403);

        await server.setPin("2468");
        await waitFor(() => md.isVisible("#mdOpen"), { timeout: 20000, what: "the CONTROL button for the MD (the page looks again every 5 s)" });
        const drums = await openPhone(browser, server.origin, { identity: DRUMS });
        await drums.waitForTimeout(1500);
        assert.equal(await drums.isVisible("#mdOpen"), false, "only the MD role gets the control view");
    });

    it("unlocks with the PIN, shows the show and drives it", async () => {
        server = await ControlServer.start();
        await server.setPin("2468");
        const page = await openPhone(browser, server.origin, { identity: MD });
        await waitFor(() => page.isVisible("#mdOpen"), { what: "the CONTROL button" });

        // A wrong PIN shows the form again and changes nothing.
        await unlock(page, "1111");
        await waitFor(async () => (await page.textContent("#mdPinStatus")) === "Wrong PIN", { what: "the wrong-PIN note" });
        assert.equal(await page.isVisible("#mdView"), false);

        await unlock(page, "2468");
        await waitFor(() => page.isVisible("#mdView"), { what: "the unlocked view" });
        assert.equal(await page.isVisible("#mdPinForm"), false, "the PIN form goes once unlocked");
        await waitFor(async () => (await page.locator("#mdSongs li").count()) === 3, { what: "the setlist" });
        assert.match(await page.textContent("#mdSongs li.md-active"), /Opener/);
        assert.deepEqual(await page.locator("#mdSections .md-name").allTextContents(), ["Verse", "Chorus", "Bridge"]);
        assert.equal(await page.isVisible("#mdPlay"), false, "no JACK transport in this host: no PLAY");

        mkdirSync(artefactsDir, { recursive: true });
        await page.screenshot({ path: path.join(artefactsDir, "control-view.png") });

        await page.click("#mdNext");
        await waitFor(async () => (await server.show()).activeSong === 1, { what: "the song switch" });
        await waitFor(async () => /Ballad/.test(await page.textContent("#mdSongs li.md-active")), { what: "the page showing the new song" });

        await page.click("#mdPrev");
        await waitFor(async () => (await server.show()).activeSong === 0, { what: "the previous song" });

        await page.click("#mdMute");
        await waitFor(async () => (await server.show()).muted, { what: "the mute" });
        await waitFor(async () => (await page.textContent("#mdMute")) === "MUTED", { what: "MUTED on the page" });
        await page.click("#mdMute");
        await waitFor(async () => !(await server.show()).muted, { what: "the unmute" });

        await page.click("#mdSections li:nth-child(2) .md-go");
        await waitFor(async () => /GO "Chorus"/.test(await page.textContent("#mdStatus")), { what: "the GO reply" });
    });

    it("locks the phone out after five wrong PINs", async () => {
        server = await ControlServer.start();
        await server.setPin("2468");
        const page = await openPhone(browser, server.origin, { identity: MD });
        await waitFor(() => page.isVisible("#mdOpen"), { what: "the CONTROL button" });

        await page.click("#mdOpen");
        for (let i = 0; i < 5; i++) {
            await page.fill("#mdPinInput", `000${i}`);
            await page.click("#mdPinGo");
            await waitFor(async () => (await page.textContent("#mdPinStatus")) === "Wrong PIN", { what: `wrong PIN ${i}` });
            await page.evaluate(() => { document.getElementById("mdPinStatus").textContent = ""; });
        }
        await page.fill("#mdPinInput", "2468");
        await page.click("#mdPinGo");
        await waitFor(async () => /Too many wrong PINs/.test(await page.textContent("#mdPinStatus")), { what: "the lock-out note" });

        // Even the right PIN changes nothing for a locked-out address.
        const status = await page.evaluate(async () => (await fetch("/md/command", {
            method: "POST", headers: { "X-Vexora-Pin": "2468", "Content-Type": "application/json" },
            body: JSON.stringify({ command: "song/next" }) })).status);
        assert.equal(status, 429);
        assert.equal((await server.show()).activeSong, 0);
    });
});
