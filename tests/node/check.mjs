// The client suites' one check: prints "ok: what" when ok holds, otherwise
// "FAIL: what" (with what was got, as JSON) and ends the suite with status 1.
export function check(ok, what, got) {
  if (!ok) {
    console.error(`FAIL: ${what}${got === undefined ? "" : `: ${JSON.stringify(got)}`}`);
    process.exit(1);
  }
  console.log(`ok: ${what}`);
}
