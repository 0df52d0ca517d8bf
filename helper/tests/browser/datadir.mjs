// Where the helper keeps its files for a given home folder; the JavaScript
// twin of ../datadir.h, so the host's layout is known in one place per language.
import path from "node:path";

const mac = process.platform === "darwin";
const dataRootFor = (home) => (mac ? path.join(home, "Library", "Application Support") : path.join(home, ".local", "share"));

export const dataDirFor = (home) => path.join(dataRootFor(home), mac ? "Zorvane" : "zorvane");
export const sharedUserFileFor = (home) => path.join(dataRootFor(home), "tolvern", "user.json");

// The environment for a helper whose HOME is `home`: the XDG folder variables
// of the shell running the test would move its data elsewhere.
export function envWithHome(home, extra = {}) {
  const env = { ...process.env, HOME: home, ...extra };
  delete env.XDG_DATA_HOME;
  delete env.XDG_CONFIG_HOME;
  return env;
}
