// An image turn on the assistant's chat page through the real program: the
// image task runs the chat agent with its picture tool on the chosen image
// model; fake-llama-server asks for the tool, the stable-diffusion.cpp fake
// draws, and the picture comes from the program's image cache.
// Usage: node image.mjs <panel-url> <artifacts-dir> <image-model>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { check, launch, openPage, panelBase, scaled, sentTurn } from './browser.mjs';

const [address, artifacts, IMAGE_MODEL] = process.argv.slice(2);
const panel = panelBase(address);
const MODEL = 'tiny-llama';

mkdirSync(artifacts, { recursive: true });
const browser = await launch();
try {
  const { page, errors } = await openPage(browser, 'light', address);
  await page.goto(panel + '#/chat');
  await page.waitForSelector(`#chat-model option[value="${MODEL}"]`, { state: 'attached' });
  await page.selectOption('#chat-model', MODEL);
  await page.selectOption('#chat-task', 'image');
  // The picker offers the installed image models, the first chosen.
  await page.waitForSelector(`#chat-image-model option[value="${IMAGE_MODEL}"]`, { state: 'attached' });
  check((await page.inputValue('#chat-image-model')) === IMAGE_MODEL, 'the image model is not preselected');
  const options = await page.locator('#chat-image-model option').allTextContents();
  check(!options.includes(MODEL), `the chat model is offered as an image model: ${options.join(', ')}`);
  const api = (await page.evaluate(async () => (await window.brindell.call('RuntimeService', 'GetEndpoint', [])).endpoint)).replace(/\/+$/, '');

  const sent = page.waitForRequest((r) => r.url() === api + '/agui' && r.method() === 'POST');
  await page.fill('#chat-input', 'Draw a red dot');
  const turn = await sentTurn(page, '#turns li.turn', () => page.click('#chat-send'));
  const state = (await sent).postDataJSON().state;
  check(state.task_type === 'chat', `task_type ${state.task_type}`);
  check(state.pass_through.image_generation_enabled === true, 'the picture tool is not asked for');
  check(state.pass_through.image_generation_model === IMAGE_MODEL, `image model ${state.pass_through.image_generation_model}`);

  await turn.locator('xpath=self::*[@data-status="done" or @data-status="error" or @data-status="stopped"]').waitFor({ timeout: scaled(240000) });
  const status = await turn.getAttribute('data-status');
  if (status === 'error') console.error('turn error: ' + (await turn.locator('.run-error').textContent()));
  check(status === 'done', `the image turn ended as ${status}`);

  const img = turn.locator('figure.image img');
  await img.waitFor();
  const src = await img.getAttribute('src');
  // The cache names the loopback address of the API's port.
  const from = new URL(src);
  check(from.port === new URL(api).port && from.pathname.startsWith('/v1/images/cache/'), `the picture is not from the API's image cache (${api}): ${src}`);
  await page.waitForFunction((u) => [...document.querySelectorAll('figure.image img')].some((i) => i.src === u && i.complete && i.naturalWidth === 2), src);
  check((await turn.locator('figure.image figcaption a').getAttribute('href')) === src, 'no link to the picture');
  check((await turn.locator('figure.image img').count()) === 1, 'the picture is shown more than once');
  await page.screenshot({ path: join(artifacts, 'panel-chat-image-real.png'), fullPage: true });
  check(errors.length === 0, `console errors:\n${errors.join('\n')}`);
  console.log('ok');
} finally {
  await browser.close();
}
