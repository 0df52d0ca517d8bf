// Where the helper keeps its files for a given home folder; the JavaScript
// twin of ../datadir.h, so the host's layout is known in one place per language.
import path from "node:path";

export const dataDirFor = (home) => path.join(home, "Library", "Application Support", "Zorvane");
export const sharedUserFileFor = (home) => path.join(home, "Library", "Application Support", "tolvern", "user.json");
