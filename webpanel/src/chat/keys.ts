// Enter in a composer: it sends unless Shift asks for a new line or an input
// method is composing (Enter then picks the candidate). Chromium marks the
// composition with isComposing; WebKit and some IMEs only with keyCode 229.
export function sendsOnEnter(e: KeyboardEvent): boolean {
  return e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229;
}
