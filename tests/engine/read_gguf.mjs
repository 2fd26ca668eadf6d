// Prints the header metadata of each GGUF file named on the command line as one JSON line,
// read by @huggingface/gguf; the core's own reader is checked against it. Integers too large
// for a JSON number are printed as their decimal text.
import { gguf } from "@huggingface/gguf";

for (const file of process.argv.slice(2)) {
  try {
    const { metadata } = await gguf(file, { allowLocalFile: true });
    const out = {};
    for (const [key, value] of Object.entries(metadata)) {
      out[key] = Array.isArray(value) ? value.slice(0, 1) : value;
    }
    console.log(JSON.stringify(out, (_, v) => (typeof v === "bigint" ? v.toString() : v)));
  } catch (e) {
    console.log(JSON.stringify({ error: String(e) }));
  }
}
