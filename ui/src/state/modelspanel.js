// The models section's lines: a model's account and what it can do.

const capPart = (value, word) => (value === true ? word : value === false ? word + ': нет' : word + ': не проверено')

// "чат · инструменты: нет · изображения: не проверено".
export function capsText(caps) {
  return [
    capPart(caps?.chat, 'чат'),
    capPart(caps?.tools, 'инструменты'),
    capPart(caps?.vision, 'изображения'),
  ].join(' · ')
}

// The small line of a model: its account, then what it can do.
export const modelLine = (model) => String(model?.account ?? '') + ' · ' + capsText(model?.caps)
