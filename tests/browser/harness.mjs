// Shared pieces of the browser tests: the comms test server as a child
// process, Chromium through playwright-core, phones as browser contexts and
// waiting for conditions with deadlines.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoDir = process.env.VEXORA_REPO_DIR ?? path.resolve(here, "../..");
export const artefactsDir = process.env.VEXORA_ARTEFACTS_DIR ?? path.join(repoDir, "build", "artefacts");
const serverProgram = process.env.VEXORA_COMMS_TEST_SERVER
    ?? path.join(repoDir, "build", "tests", "VexoraCommsTestServer");

export const API_PATHS = ["/state", "/messages", "/users", "/msg", "/join", "/unread"];

// A host name that maps to loopback but is not a potentially trustworthy
// origin, as a phone on the band's network sees the page.
export const LAN_HOST = "vexora-phone.test";

//==============================================================================
/** Polls a condition (sync or async) until it returns a truthy value; fails after the deadline. */
export async function waitFor(condition, { timeout = 10000, interval = 50, what = "condition" } = {}) {
    const deadline = Date.now() + timeout;
    let last;
    for (;;) {
        try {
            last = await condition();
            if (last) return last;
        } catch (e) {
            last = e;
        }
        if (Date.now() > deadline)
            throw new Error(`timed out after ${timeout} ms waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
        await new Promise((r) => setTimeout(r, interval));
    }
}

//==============================================================================
/** The comms test server: a real CueHttpServer and chat model on a loopback port. */
export class CommsServer {
    static async start() {
        const server = new CommsServer();
        await server.next("LISTENING");
        return server;
    }

    constructor() {
        this.requests = [];
        this.lines = [];
        this.waiters = [];
        this.proc = spawn(serverProgram, ["0"], { stdio: ["pipe", "pipe", "inherit"] });
        this.exited = new Promise((resolve) => this.proc.on("exit", resolve));
        this.proc.on("error", (e) => { throw e; });
        createInterface({ input: this.proc.stdout }).on("line", (line) => this.onLine(line));
    }

    onLine(line) {
        if (line.startsWith("REQUEST ")) {
            const r = JSON.parse(line.slice(8));
            r.path = r.target.split("?")[0];
            r.at = Date.now();
            if (r.body && r.method === "POST") {
                try { r.json = JSON.parse(r.body); } catch { r.json = null; }
            }
            this.requests.push(r);
            return;
        }
        if (line.startsWith("LISTENING ")) this.port = Number(line.slice(10));
        const i = this.waiters.findIndex((w) => line.startsWith(w.prefix));
        if (i >= 0) {
            const [w] = this.waiters.splice(i, 1);
            w.resolve(line);
        } else {
            this.lines.push(line);
        }
    }

    next(prefix, timeout = 10000) {
        const i = this.lines.findIndex((l) => l.startsWith(prefix));
        if (i >= 0) return Promise.resolve(this.lines.splice(i, 1)[0]);
        return new Promise((resolve, reject) => {
            const w = { prefix, resolve };
            this.waiters.push(w);
            setTimeout(() => {
                const j = this.waiters.indexOf(w);
                if (j >= 0) {
                    this.waiters.splice(j, 1);
                    reject(new Error(`test server did not answer ${prefix}`));
                }
            }, timeout);
        });
    }

    send(line) { this.proc.stdin.write(line + "\n"); }

    get origin() { return `http://127.0.0.1:${this.port}`; }
    get lanOrigin() { return `http://${LAN_HOST}:${this.port}`; }

    async setState(state) {
        this.send("state " + JSON.stringify(state));
        await this.next("OK state");
    }

    async stop() {
        this.send("stop");
        await this.next("STOPPED");
    }

    async restart() {
        this.send("start");
        await this.next("LISTENING");
    }

    /** Requests served so far whose path (without the query) is one of paths. */
    served(...paths) { return this.requests.filter((r) => paths.includes(r.path)); }

    /** Waits until n more requests for path have been served after this call. */
    async waitForMore(pathName, n = 1, timeout = 10000) {
        const start = this.served(pathName).length;
        await waitFor(() => this.served(pathName).length >= start + n, { timeout, what: `${n} more ${pathName} requests` });
    }

    /** The chat model's messages as the API returns them. */
    async messages(channel = "general") {
        const r = await fetch(`${this.origin}/messages?channel=${encodeURIComponent(channel)}&since=0`);
        return (await r.json()).messages;
    }

    async post(pathName, body) {
        const r = await fetch(this.origin + pathName, {
            method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
        return r.json();
    }

    async close() {
        if (this.proc.exitCode === null) {
            this.proc.stdin.end("quit\n");
            const timer = setTimeout(() => this.proc.kill("SIGKILL"), 5000);
            await this.exited;
            clearTimeout(timer);
        }
    }
}

//==============================================================================
export async function launchBrowser() {
    return chromium.launch({
        executablePath: "/usr/bin/chromium",
        headless: true,
        args: [
            "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
            `--host-resolver-rules=MAP ${LAN_HOST} 127.0.0.1`,
        ],
    });
}

// Runs in every page before its own scripts: records vibrations, the tones the
// page starts, copy commands and errors, leaving the real implementations in place.
function instrument() {
    window.__vibrations = [];
    window.__tones = [];
    window.__copied = [];
    window.__cueLine = [];

    Object.defineProperty(Navigator.prototype, "vibrate", {
        configurable: true,
        value: function (pattern) { window.__vibrations.push(pattern); return true; },
    });

    if (window.OscillatorNode) {
        const start = OscillatorNode.prototype.start;
        OscillatorNode.prototype.start = function (...args) {
            window.__tones.push(this.frequency.value);
            return start.apply(this, args);
        };
    }

    const execCommand = Document.prototype.execCommand;
    Document.prototype.execCommand = function (command, ...rest) {
        const ok = execCommand.call(this, command, ...rest);
        if (command === "copy") {
            const selected = [...document.querySelectorAll("textarea, input")]
                .map((el) => el.value.slice(el.selectionStart ?? 0, el.selectionEnd ?? 0))
                .filter((t) => t !== "");
            window.__copied.push({ ok, text: selected.join("") });
        }
        return ok;
    };

    // A timeline of the cue line's texts, for the dwell timing.
    document.addEventListener("DOMContentLoaded", () => {
        const line = document.getElementById("cueLine");
        if (!line) return;
        new MutationObserver(() => window.__cueLine.push({ text: line.textContent, at: performance.now() }))
            .observe(line, { childList: true, characterData: true, subtree: true });
    });
}

export const PHONE = { width: 390, height: 844 };
export const PHONE_TIME_ZONE = "Asia/Kolkata";

/**
    A phone: its own browser context (own storage), optionally with an identity
    already stored, opened at url. page.errors collects script errors and
    page.dialogs any alert() the page raised.
*/
const openContexts = [];

/** Closes every phone opened so far. */
export async function closePhones() {
    await Promise.all(openContexts.splice(0).map((c) => c.close().catch(() => {})));
}

export async function openPhone(browser, url, { identity, permissions, beforeLoad } = {}) {
    const context = await browser.newContext({
        viewport: PHONE, isMobile: true, hasTouch: true, deviceScaleFactor: 2,
        timezoneId: PHONE_TIME_ZONE, locale: "en-GB", permissions,
    });
    openContexts.push(context);
    await context.addInitScript(instrument);
    if (identity) {
        await context.addInitScript((me) => {
            if (!localStorage.getItem("vexora_me")) localStorage.setItem("vexora_me", JSON.stringify(me));
        }, identity);
    }
    const page = await context.newPage();
    page.errors = [];
    page.dialogs = [];
    page.on("pageerror", (e) => page.errors.push(e.message));
    page.on("dialog", (d) => { page.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
    if (beforeLoad) await beforeLoad(page);
    await page.goto(url);
    return page;
}

/** An identity as the page stores it. */
export function identity(id, role, name, badge = role, group = "musicians") {
    return { id, role, roleBadge: badge, name, group };
}

/** Rows of the message feed as a phone shows them. */
export function feedRows(page) {
    return page.$$eval("#feed .msg", (rows) => rows.map((r) => {
        const text = r.querySelector(".msg-text");
        const badge = r.querySelector(".badge");
        return {
            own: r.classList.contains("own"),
            badge: badge.textContent,
            badgeClasses: [...badge.classList].filter((c) => c !== "badge"),
            badgeColours: [getComputedStyle(badge).backgroundColor, getComputedStyle(badge).color],
            name: r.querySelector(".msg-name")?.textContent ?? null,
            time: r.querySelector(".msg-time").textContent,
            text: text.textContent,
            weight: getComputedStyle(text).fontWeight,
            align: getComputedStyle(r).alignSelf,
            background: getComputedStyle(r).backgroundColor,
        };
    }));
}

/** Sidebar rows of one section ("#sbGroups", "#sbDirect", "#sbCrew"). */
export function sidebarRows(page, section) {
    return page.$$eval(`${section} .sb-row`, (rows) => rows.map((r) => ({
        channel: r.getAttribute("data-channel"),
        label: r.querySelector(".sb-label").textContent,
        tag: r.querySelector(".sb-tag")?.textContent ?? null,
        unread: r.querySelector(".sb-unread")?.textContent ?? null,
        active: r.classList.contains("active"),
        icon: r.querySelector(".sb-icon")?.textContent ?? null,
    })));
}

export async function storage(page, key) {
    const v = await page.evaluate((k) => localStorage.getItem(k), key);
    try { return JSON.parse(v); } catch { return v; }
}

export async function openSidebar(page) {
    await page.click("#menuBtn");
    await page.waitForSelector("#sidebar.open");
}
