// What a TypeScript host does with the recorder's lines, written against docs/events.d.ts as its
// developer would: every kind handled by a switch that the compiler holds to be exhaustive,
// the io error's detail reached by narrowing, the exit statuses named without an enum. It is
// compiled with tsc --strict --noEmit --isolatedModules (how esbuild, swc and Babel see a file)
// together with every line the process tests read from a recorder, so a declaration that does
// not build there, or a line the declarations do not cover, fails.
import type { ErrorEvent, KavrenEvent, KavrenExitStatus } from "./events";

export interface Screen {
  line(text: string): void;
  level(rms: number, samples: number): void;
}

function describeError(e: ErrorEvent): string {
  if (e.code === "io") return `${e.message} (${e.detail})`;
  return `${e.message} [${e.code}]`;
}

// What the host tells its user, one kind at a time; false once the recording has ended.
export function handle(e: KavrenEvent, screen: Screen): boolean {
  switch (e.event) {
    case "started":
      screen.line(`recording ${e.device || "the system audio"} (${e.id || "no output yet"})`);
      return true;
    case "level":
      screen.level(e.rms, e.samples);
      return true;
    case "stats":
      screen.line(`${e.in} in, ${e.converted} converted, ${e.samples} samples, peak ${e.maxAbs}`);
      return true;
    case "warning":
      screen.line(`${e.code}: ${e.message}`);
      return true;
    case "device":
      screen.line(
        e.device === "" ? "no output device is left" : `now ${e.device} (${e.id}) from ${e.samples}`,
      );
      return true;
    case "output":
      // Only --list-devices prints these; they end no recording.
      screen.line(`${e.default ? "* " : "  "}${e.id}: ${e.device}`);
      return true;
    case "stopped":
      screen.line(`${e.samples / 16000} s recorded`);
      return false;
    case "error":
      screen.line(describeError(e));
      return false;
    default: {
      // A kind added to the declarations without a case here does not compile.
      const unhandled: never = e;
      return unhandled;
    }
  }
}

export function parseLine(line: string): KavrenEvent {
  return JSON.parse(line) as KavrenEvent;
}

// The exit statuses are literal types, which every toolchain erases. An enum's values would need
// a module beside the declarations, and a const enum cannot be read under isolatedModules.
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
export const statusesAreLiterals: Same<KavrenExitStatus, 0 | 1 | 2 | 3> = true;

const outcomes: Record<KavrenExitStatus, string> = {
  0: "the recording is complete",
  1: "the output file could not be written, or the command line was wrong",
  2: "the recording could not start",
  3: "the recording failed while it ran",
};

export function describeExit(status: number): string {
  const known = (s: number): s is KavrenExitStatus => s in outcomes;
  return known(status) ? outcomes[status] : `unexpected exit status ${status}`;
}
