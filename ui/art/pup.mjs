// Draws the mascot's sprite sheet with a canvas in headless Chromium and writes
// src/assets/pup.png: 4 rows (walk, idle, down, sleep) of 16 frames of 160 × 136 px, the
// figure facing left (the page mirrors it to face right). Run by hand after editing:
// `node art/pup.mjs`; the PNG is kept in the repository.
import { writeFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const out = fileURLToPath(new URL('../src/assets/pup.png', import.meta.url))

// Runs inside the page: draws every frame and returns the sheet as a PNG data address.
function drawSheet() {
  const W = 160
  const H = 136
  const FRAMES = 16
  const canvas = document.createElement('canvas')
  canvas.width = W * FRAMES
  canvas.height = H * 4
  const g = canvas.getContext('2d')
  const INK = '#2e2119'
  const FUR = '#e9a55c'
  const DARK = '#b8692d'
  const LIGHT = '#f8dcb4'
  const GROUND = 128

  const blob = (x, y, rx, ry, fill, rot = 0) => {
    g.beginPath()
    g.ellipse(x, y, rx, ry, rot, 0, Math.PI * 2)
    g.fillStyle = fill
    g.fill()
    g.stroke()
  }

  // One leg from its hip, swung by an angle (radians), of a length.
  const leg = (hx, hy, angle, length, fill) => {
    g.save()
    g.translate(hx, hy)
    g.rotate(angle)
    g.beginPath()
    g.roundRect(-6, -4, 12, length + 4, 6)
    g.fillStyle = fill
    g.fill()
    g.stroke()
    g.beginPath()
    g.ellipse(-2, length, 8, 5, 0, 0, Math.PI * 2)
    g.fillStyle = fill
    g.fill()
    g.stroke()
    g.restore()
  }

  // pose: lift (body height change, + is down), legs [4 angles], fold (0 standing, 1
  // lying), tail (wag angle), headDrop, eyes ("open", "closed"), breathe (scale)
  function pup(ox, oy, pose) {
    g.save()
    g.translate(ox, oy)
    g.lineWidth = 3
    g.lineJoin = 'round'
    g.lineCap = 'round'
    g.strokeStyle = INK
    const fold = pose.fold ?? 0
    const drop = pose.lift + fold * 20
    const bodyY = 86 + drop
    const legLen = Math.max(6, (GROUND - 6 - (bodyY + 12)) * (1 - fold * 0.55))
    // far legs first, darker
    leg(70, bodyY + 10, pose.legs[1] + fold * 1.2, legLen, DARK)
    leg(108, bodyY + 10, pose.legs[3] - fold * 1.2, legLen, DARK)
    // tail
    g.save()
    g.translate(120, bodyY - 6)
    g.rotate(-0.6 + pose.tail)
    g.beginPath()
    g.moveTo(0, 0)
    g.quadraticCurveTo(18, -10, 22, -28)
    g.lineWidth = 9
    g.strokeStyle = INK
    g.stroke()
    g.lineWidth = 5
    g.strokeStyle = FUR
    g.stroke()
    g.restore()
    g.lineWidth = 3
    g.strokeStyle = INK
    // body
    g.save()
    g.translate(90, bodyY)
    g.scale(1, pose.breathe ?? 1)
    blob(0, 0, 38, 22, FUR)
    g.beginPath()
    g.ellipse(-4, 9, 24, 10, 0, 0, Math.PI)
    g.fillStyle = LIGHT
    g.fill()
    g.restore()
    // near legs
    leg(62, bodyY + 12, pose.legs[0] + fold * 1.3, legLen, FUR)
    leg(100, bodyY + 12, pose.legs[2] - fold * 1.3, legLen, FUR)
    // head
    const hx = 50
    const hy = bodyY - 30 + (pose.headDrop ?? 0) + fold * 8
    blob(hx, hy, 25, 23, FUR)
    blob(hx - 20, hy + 9, 14, 10, LIGHT) // snout
    g.beginPath()
    g.ellipse(hx - 32, hy + 5, 5, 4, 0, 0, Math.PI * 2)
    g.fillStyle = INK
    g.fill()
    blob(hx + 14, hy - 2, 9, 17, DARK, 0.35) // ear
    if (pose.eyes === 'closed') {
      g.beginPath()
      g.moveTo(hx - 13, hy - 4)
      g.quadraticCurveTo(hx - 8, hy, hx - 3, hy - 4)
      g.stroke()
    } else {
      g.beginPath()
      g.arc(hx - 8, hy - 5, 4, 0, Math.PI * 2)
      g.fillStyle = INK
      g.fill()
      g.beginPath()
      g.arc(hx - 9.5, hy - 6.5, 1.4, 0, Math.PI * 2)
      g.fillStyle = '#ffffff'
      g.fill()
    }
    g.beginPath()
    g.moveTo(hx - 26, hy + 14)
    g.quadraticCurveTo(hx - 20, hy + 19, hx - 14, hy + 14)
    g.stroke()
    g.restore()
  }

  const TAU = Math.PI * 2
  const rows = [
    // walk: legs swing in pairs, the body bobs, the tail wags
    (t) => {
      const s = Math.sin(TAU * t)
      return {
        lift: -Math.abs(Math.sin(TAU * t)) * 3,
        legs: [0.45 * s, -0.45 * s, -0.45 * s, 0.45 * s],
        tail: 0.25 * Math.sin(TAU * t * 2),
        eyes: 'open',
      }
    },
    // idle: breathing, a wagging tail and one blink
    (t, i) => ({
      lift: 0,
      legs: [0, 0, 0, 0],
      tail: 0.3 * Math.sin(TAU * t * 2),
      breathe: 1 + 0.03 * Math.sin(TAU * t),
      headDrop: 1.5 * Math.sin(TAU * t),
      eyes: i === 11 || i === 12 ? 'closed' : 'open',
    }),
    // down: lies down over eight frames, then holds
    (_t, i) => {
      const k = Math.min(i, 7) / 7
      return { lift: 0, legs: [0, 0, 0, 0], fold: k, tail: -0.5 * k, headDrop: 4 * k, eyes: 'open' }
    },
    // sleep: lying, eyes closed, slow breath
    (t) => ({
      lift: 0,
      legs: [0, 0, 0, 0],
      fold: 1,
      tail: -0.5,
      headDrop: 5 + Math.sin(TAU * t),
      breathe: 1 + 0.05 * Math.sin(TAU * t),
      eyes: 'closed',
      zz: t,
    }),
  ]

  for (let row = 0; row < 4; row++) {
    for (let i = 0; i < FRAMES; i++) {
      const t = i / FRAMES
      const pose = rows[row](t, i)
      pup(i * W, row * H, pose)
      if (pose.zz !== undefined) {
        g.save()
        g.fillStyle = '#5b7bff'
        g.font = 'bold 18px sans-serif'
        g.globalAlpha = 1 - pose.zz
        g.fillText('z', i * W + 20 + pose.zz * 10, row * H + 60 - pose.zz * 40)
        g.restore()
      }
    }
  }
  return canvas.toDataURL('image/png')
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu'],
})
try {
  const page = await browser.newPage()
  const url = await page.evaluate(drawSheet)
  writeFileSync(out, Buffer.from(url.split(',')[1], 'base64'))
} finally {
  await browser.close()
}
