// Installs the agent programs of package-lock.json in the current folder with only the native
// builds for this machine. npm before 10 ignores the lock's `libc` field and fetches the musl
// builds beside the glibc ones (hundreds of megabytes each), so the optional platform packages
// are left to this script: npm installs the rest without them and without running install
// scripts, this script fetches the packages matching this system, processor and C library,
// checks each against the lock's integrity and unpacks it, then npm runs the install scripts.
//   node install.mjs        (in a folder holding package.json and package-lock.json)
import { execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { join } from 'node:path'

const npm = (...args) => execFileSync('npm', [...args, '--no-audit', '--no-fund', '--loglevel=error'], { stdio: 'inherit' })
const libc = process.report.getReport().header.glibcVersionRuntime ? 'glibc' : 'musl'
const fits = (list, value) => !list || list.includes(value)

const lock = JSON.parse(readFileSync('package-lock.json', 'utf8'))
const native = Object.entries(lock.packages).filter(
  ([path, p]) => path && p.optional && (p.os || p.cpu || p.libc) &&
    fits(p.os, process.platform) && fits(p.cpu, process.arch) && fits(p.libc, libc))

npm('ci', '--omit=optional', '--ignore-scripts')
const scratch = mkdtempSync('.fetch-')
try {
  for (const [path, p] of native) {
    if (!p.integrity?.startsWith('sha512-')) throw new Error(`${path}: no sha512 integrity in the lock`)
    // An alias (codex-linux-x64 is @openai/codex at a platform version) names its package.
    const spec = `${p.name ?? path.replace(/^.*node_modules\//, '')}@${p.version}`
    const dir = mkdtempSync(join(scratch, 'p'))
    execFileSync('npm', ['pack', '--silent', '--pack-destination', dir, spec], { stdio: ['ignore', 'ignore', 'inherit'] })
    const [file] = readdirSync(dir)
    const tarball = join(dir, file)
    const got = 'sha512-' + createHash('sha512').update(readFileSync(tarball)).digest('base64')
    if (got !== p.integrity) throw new Error(`${path}: the fetched package does not match the lock's integrity`)
    rmSync(path, { recursive: true, force: true })
    mkdirSync(path, { recursive: true })
    execFileSync('tar', ['-xzf', tarball, '-C', path, '--strip-components=1', '--no-same-owner'])
    console.log(`agents: ${path.replace(/^node_modules\//, '')} ${p.version} (${process.platform}-${process.arch}, ${libc})`)
  }
} finally {
  rmSync(scratch, { recursive: true, force: true })
}
// The install scripts now find their platform's package (Claude Code copies its binary).
npm('rebuild')
