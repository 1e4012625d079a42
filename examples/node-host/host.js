#!/usr/bin/env node
// A minimal desktop-host side of kavren-sysaudio: it starts the recorder, follows its event
// lines, shows the level, stops it, and says in words how the recording ended. Node.js 18 or
// later, no dependencies.
//
//   node host.js [--binary PATH] [--seconds N] OUTPUT.wav
//
// The recorder is PATH, else $KAVREN_SYSAUDIO, else "kavren-sysaudio" on the PATH. Ctrl-C, or
// N seconds, stops the recording. The host's own exit status is the recorder's (0 to 3), 127
// when the recorder could not be started and 128 + the signal number when a signal killed it.
"use strict";

const { spawn } = require("node:child_process");
const os = require("node:os");
const readline = require("node:readline");

const SAMPLE_RATE = 16000;

// What each exit status of the recorder means to the person waiting for the recording.
const STATUS_WORDS = {
  0: "the recording stopped as asked and the file is finished",
  1: "no output file: the path is missing, or the file cannot be opened or written",
  2: "capture failed to start; the file is finished but empty",
  3: "the capture stream failed while recording; the file holds everything up to the failure",
};

function describeExit(code, signal) {
  if (signal) {
    return `the recorder was killed by ${signal}; the file holds what was recorded up to then`;
  }
  return STATUS_WORDS[code] ?? `the recorder ended with an unknown status ${code}`;
}

function parseArguments(argv) {
  const options = { binary: process.env.KAVREN_SYSAUDIO || "kavren-sysaudio", seconds: null };
  const rest = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--binary" && i + 1 < argv.length) options.binary = argv[++i];
    else if (argv[i] === "--seconds" && i + 1 < argv.length) options.seconds = Number(argv[++i]);
    else rest.push(argv[i]);
  }
  if (rest.length !== 1 || (options.seconds !== null && !(options.seconds > 0))) {
    process.stderr.write("usage: node host.js [--binary PATH] [--seconds N] OUTPUT.wav\n");
    process.exit(64);
  }
  options.output = rest[0];
  return options;
}

// A terminal gets one bar redrawn in place; anything else (a pipe, a file, a test) gets plain
// lines, one per event.
class Display {
  constructor(stream) {
    this.stream = stream;
    this.live = Boolean(stream.isTTY);
    this.bar = "";
  }

  line(text) {
    if (this.live && this.bar) this.stream.write("\r\x1b[2K");
    this.stream.write(text + "\n");
    if (this.live && this.bar) this.stream.write(this.bar);
  }

  level(rms, samples) {
    const at = samples === undefined ? "" : ` at ${(samples / SAMPLE_RATE).toFixed(1)} s`;
    if (!this.live) {
      this.line(`level ${rms.toFixed(3)}${at}`);
      return;
    }
    // rms is linear, 0 to 1: a dB scale from -60 to 0 suits speech better than a linear bar.
    const db = rms > 0 ? 20 * Math.log10(rms) : -Infinity;
    const width = 40;
    const filled = Math.max(0, Math.min(width, Math.round(((db + 60) / 60) * width)));
    const label = Number.isFinite(db) ? `${db.toFixed(1).padStart(6)} dBFS` : "  -inf dBFS";
    this.bar = `[${"#".repeat(filled)}${" ".repeat(width - filled)}] ${label}${at}`;
    this.stream.write("\r\x1b[2K" + this.bar);
  }

  end() {
    if (this.live && this.bar) this.stream.write("\n");
    this.bar = "";
  }
}

function main() {
  const options = parseArguments(process.argv.slice(2));
  const display = new Display(process.stdout);

  // Standard input must be a pipe that stays open: the recorder stops at its end, so "ignore"
  // or a closed input would give an immediate, empty, successful recording.
  // "--" first: an output path that begins with "-" is still the path.
  const recorder = spawn(options.binary, ["--", options.output], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  let running = true;
  let stopRequested = false;
  let timer = null;

  const stop = (why) => {
    if (!running || stopRequested) return;
    stopRequested = true;
    display.line(`stopping (${why})`);
    recorder.stdin.write("stop\n");
    // The recorder finishes within a few seconds of a stop; one that does not is hung.
    setTimeout(() => {
      if (!running) return;
      display.line("the recorder did not stop within 15 s; killing it");
      recorder.kill("SIGKILL");
    }, 15000).unref();
  };

  // A recorder that is already gone closes its input; that must not end the host with EPIPE.
  recorder.stdin.on("error", () => {});
  recorder.on("spawn", () => display.line(`recorder pid ${recorder.pid}`));
  recorder.on("error", (error) => {
    running = false;
    display.line(`could not start ${options.binary}: ${error.message}`);
    process.exitCode = 127;
  });

  readline.createInterface({ input: recorder.stdout }).on("line", (text) => {
    let e;
    try {
      e = JSON.parse(text);
    } catch {
      display.line(`unexpected output: ${text}`);
      return;
    }
    switch (e.event) {
      case "started":
        display.line(`recording ${e.device ? `"${e.device}"` : "the system audio"}`);
        break;
      case "level":
        display.level(e.rms, e.samples);
        break;
      case "stats":
        display.line(
          `stats: ${e.in} buffers in, ${e.converted} converted, ` +
            `${e.samples} samples, peak ${e.maxAbs}`,
        );
        break;
      case "warning":
        display.line(`warning (${e.code}): ${e.message}`);
        break;
      case "device":
        display.line(e.device ? `now recording "${e.device}"` : "no output device is left");
        break;
      case "stopped":
        display.end();
        display.line(`stopped: ${e.samples} samples (${(e.samples / SAMPLE_RATE).toFixed(1)} s)`);
        break;
      case "error":
        display.end();
        display.line(`error (${e.code}): ${e.message}${e.detail ? ` (${e.detail})` : ""}`);
        break;
      default:
        display.line(`unknown event: ${text}`);
    }
  });

  recorder.on("exit", (code, signal) => {
    running = false;
    display.end();
    display.line(`recorder exited: ${describeExit(code, signal)}`);
    process.exitCode = signal ? 128 + (os.constants.signals[signal] ?? 0) : code;
    clearTimeout(timer);
  });

  if (options.seconds) {
    timer = setTimeout(() => stop(`${options.seconds} s`), options.seconds * 1000);
  }

  // Ctrl-C and a polite end of the host both stop the recording and wait for the file to be
  // finished; the host then ends on its own once the recorder has exited.
  for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
    process.on(signal, () => stop(signal));
  }
  // A host that fails must not leave a recorder running. SIGTERM stops it cleanly; even without
  // it the recorder would stop when our end of its input closes with the process.
  process.on("uncaughtException", (error) => {
    process.stderr.write(`host failed: ${error.stack || error}\n`);
    if (running) recorder.kill("SIGTERM");
    process.exit(70);
  });
  process.on("exit", () => {
    if (running) recorder.kill("SIGTERM");
  });
}

main();
