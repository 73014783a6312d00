// Imported before the highlighter: Prism reads this when it loads and then
// never looks through the page for code to colour by itself; the answer's
// code is tokenised on request and built as elements.
const scope = globalThis as { Prism?: { manual?: boolean } };
scope.Prism = { ...(scope.Prism ?? {}), manual: true };
export {};
