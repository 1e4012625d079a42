// The event lines of kavren-sysaudio's standard output, for a TypeScript host. Each line is one
// JSON object; switch on `event` to narrow it. Key order carries no meaning, and no other keys
// appear (events.schema.json is the machine-checkable form of the same list).
//
//   for (const line of lines) {
//     const e = JSON.parse(line) as KavrenEvent;
//     if (e.event === "level") meter.show(e.rms);
//   }

/** Capture runs. At most once; a stop that arrives before capture runs gives "stopped" without it. */
export interface StartedEvent {
  event: "started";
  /** Human-readable name of what is recorded (on Linux the output device's description). */
  device: string;
}

/** About twice a second while audio converts. */
export interface LevelEvent {
  event: "level";
  /**
   * Linear RMS since the previous level line (about half a second) as a fraction of full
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
 * Trouble that does not stop the recording. "noaudio": nothing audible arrived in the first
 * 6 seconds (once per run; the message says what to check). "overflow": the system dropped audio.
 * "interrupted" (macOS): the capture had no source for a while (the message says how long and
 * why) and goes on in a new stream, silence standing in for the time between. "userstopped"
 * (macOS): the system's screen sharing control ended the recording; "stopped" and status 0 follow.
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
}

/** The file is finished; exit status 0 follows. */
export interface StoppedEvent {
  event: "stopped";
  /** Samples in the finished file. */
  samples: number;
}

/** The last line before a non-zero exit status. */
export interface ErrorEvent {
  event: "error";
  /** usage, io: status 1; permission: status 2; capture: status 2 (start) or 3 (while running). */
  code: "usage" | "io" | "permission" | "capture";
  message: string;
}

export type KavrenEvent =
  | StartedEvent
  | LevelEvent
  | StatsEvent
  | WarningEvent
  | DeviceEvent
  | StoppedEvent
  | ErrorEvent;

/** How the process ended: its exit status. */
export const enum KavrenExitStatus {
  /** A requested stop completed and the file is finished. */
  Stopped = 0,
  /** No output path, or the output file cannot be opened or written. */
  OutputFailed = 1,
  /** Capture failed to start. */
  StartFailed = 2,
  /** The running capture stream failed. */
  StreamFailed = 3,
}
