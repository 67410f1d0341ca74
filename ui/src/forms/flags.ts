// Lists of command-line words as one field: the project form's flags and the settings form's
// arguments. A word with a blank is shown in quotes, so it survives an edit of the field.

const BLANK = /\s/;

/**
 * The flags of a field, apart at runs of white space. A flag that begins with a double quote runs
 * to its closing quote, blanks included, with \" and \\ inside standing for " and \; any other
 * flag is taken as typed, quotes and all.
 */
export function splitFlags(text: string): string[] {
  const flags: string[] = [];
  let at = 0;
  while (at < text.length) {
    if (BLANK.test(text[at])) {
      at += 1;
      continue;
    }
    let flag = "";
    if (text[at] === '"') {
      for (at += 1; at < text.length && text[at] !== '"'; at += 1) {
        if (text[at] === "\\" && (text[at + 1] === '"' || text[at + 1] === "\\")) at += 1;
        flag += text[at];
      }
      at += 1;
    }
    for (; at < text.length && !BLANK.test(text[at]); at += 1) flag += text[at];
    flags.push(flag);
  }
  return flags;
}

/** The field text of a flag list, which splitFlags gives back as the same list. */
export function joinFlags(flags: readonly string[]): string {
  return flags
    .map((flag) =>
      flag === "" || flag.startsWith('"') || BLANK.test(flag) ? `"${flag.replace(/["\\]/g, "\\$&")}"` : flag,
    )
    .join(" ");
}
