// The harnesses section's line under each harness.

// The small line of a harness: "Только правила проекта" for "none"; otherwise its version,
// skill count and folder, the empty ones left out.
export function harnessLine(harness) {
  if (harness?.id === 'none') return 'Только правила проекта'
  return [harness?.version, 'навыков: ' + (harness?.skills?.length ?? 0), harness?.path]
    .filter((part) => part)
    .join(' · ')
}
