// The event lines of kavren-sysaudio's standard output, for a TypeScript host. Each line is one
// JSON object; switch on `event` to narrow it. Key order carries no meaning, and no other keys
// appear (events.schema.json is the machine-checkable form of the same list).
//
//   import type { KavrenEvent } from "./events";
//   for (const line of lines) {
//     const e = JSON.parse(line) as KavrenEvent;
//     if (e.event === "level") meter.show(e.rms);
//   }

/** Capture runs. At most once; a stop that arrives before capture runs gives "stopped" without it. */
export interface StartedEvent {
  event: "started";
  /** Human-readable name of what is recorded (on Linux the output device's description). */
  device: string;
  /**
   * What is recorded, told apart from another of the same name: on Linux the output's name on
   * the sound server, on macOS the display's ID (as `--list-devices` prints them). Both this and
   * `device` are "" when a Linux recording starts with no output device.
   */
  id: string;
}

/**
 * With the first audio after each 0.5 s while audio converts: every 0.6 s on Linux, whose sound
 * server delivers 0.6 s at a time.
 */
export interface LevelEvent {
  event: "level";
  /**
   * Linear RMS since the previous level line (0.6 s on Linux) as a fraction of full
   * scale: 0 to 1, 3 decimals. Not dB: 0.1 is -20 dBFS.
   */
  rms: number;
  /** 16-bit samples (16000 a second) in the file when the line was written. */
  samples: number;
}

/** Every 5 seconds after the start. */
export interface StatsEvent {
  event: "stats";
  /** Audio buffers the system delivered. */
  in: number;
  /** Buffers converted into the file. */
  converted: number;
  /** Samples in the file when the line was written. */
  samples: number;
  /** Largest sample magnitude so far (full scale is 32768). */
  maxAbs: number;
}

/**
 * Trouble that does not stop the recording. "noaudio": nothing audible had arrived at the first
 * heartbeat after 6 s, 10 s after the start (once per run; the message says what to check).
 * "overflow": the system dropped audio. "interrupted" (macOS): the capture had no source for a
 * while (the message says how long and why) and goes on in a new stream, silence standing in for
 * the time between. "userstopped" (macOS): the system's screen sharing control ended the
 * recording; "stopped" and status 0 follow.
 */
export interface WarningEvent {
  event: "warning";
  code: "noaudio" | "overflow" | "interrupted" | "userstopped";
  message: string;
}

/** The recording moved to another output device. */
export interface DeviceEvent {
  event: "device";
  /** The new device's name; "" while no output device is left. */
  device: string;
  /** The new device's id, as in "started"; "" while no output device is left. */
  id: string;
  /**
   * Where in the file the new device's audio begins: its first sample's index (16000 a
   * second). On Linux, where the old output's last sound ends: the silence up to the new
   * output's first audio counts as the new device's. On macOS, after a display change, the
   * silence of the interruption comes first.
   */
  samples: number;
}

/**
 * One line of `kavren-sysaudio --list-devices` per output device (on macOS: per display), the
 * default first; no line when there is none. Not a recording's event: the listing exits with
 * status 0 after them.
 */
export interface OutputEvent {
  event: "output";
  /** What `--device` takes, and what "started" and "device" call `id`. */
  id: string;
  /** Human-readable name, as "started" and "device" call `device`. */
  device: string;
  /** Whether the system names this one as its default. */
  default: boolean;
}

/** The file is finished; exit status 0 follows. */
export interface StoppedEvent {
  event: "stopped";
  /** Samples in the finished file. */
  samples: number;
}

/** The last line before a non-zero exit status. Narrow on `code` to reach `detail`. */
export type ErrorEvent = IoErrorEvent | OtherErrorEvent;

/** The output file cannot be opened or written: status 1. */
export interface IoErrorEvent {
  event: "error";
  code: "io";
  /** One of the fixed texts ("Cannot open output file", "Cannot write output file", ...). */
  message: string;
  /** Why, for a person: the system's reason and the path ("No such file or directory: /x/y.wav"). */
  detail: string;
}

/** The command line, or capture: its start or the running stream. */
export interface OtherErrorEvent {
  event: "error";
  /** usage: status 1; permission: status 2; capture: status 2 (start) or 3 (while running). */
  code: "usage" | "permission" | "capture";
  message: string;
}

export type KavrenEvent =
  | StartedEvent
  | LevelEvent
  | StatsEvent
  | WarningEvent
  | DeviceEvent
  | OutputEvent
  | StoppedEvent
  | ErrorEvent;

/**
 * How the process ended: its exit status. Literal types only, no enum: this file declares
 * types and nothing else, so it builds under every toolchain (tsc --isolatedModules, esbuild,
 * swc, Babel) and there is no events.js to ship.
 *
 *   0  a requested stop completed and the file is finished ("stopped" came before it)
 *   1  a usage error, or the output file cannot be opened or written ("usage", "io")
 *   2  capture failed to start ("permission", "capture")
 *   3  the running capture stream failed ("capture")
 */
export type KavrenExitStatus = 0 | 1 | 2 | 3;
