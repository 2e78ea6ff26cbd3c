// The name a Broadcast page gives its device in its join and reports, from what the browser says of
// the device: what the computer's sync card and log show (never the address).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deviceName } from '../../Web/sync-player.js';

const CHROME = 'AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0';

test('a device is named by its kind and model, or by its browser and system', () => {
  const cases = [
    { why: 'Android with its model in the user agent',
      nav: { userAgent: `Mozilla/5.0 (Linux; Android 13; Pixel 7) ${CHROME} Mobile Safari/537.36` },
      name: 'Android phone (Pixel 7)' },
    { why: 'a reduced user agent ("K"): the model the browser gives',
      nav: { userAgent: `Mozilla/5.0 (Linux; Android 10; K) ${CHROME} Mobile Safari/537.36`,
        userAgentData: { platform: 'Android', mobile: true } },
      model: 'SM-S911B', name: 'Android phone (SM-S911B)' },
    { why: 'a reduced user agent and no model given', nav: { userAgent: `Mozilla/5.0 (Linux; Android 10; K) ${CHROME} Safari/537.36` },
      name: 'Android tablet' },
    { why: 'a build number after the model', nav: { userAgent: `Mozilla/5.0 (Linux; Android 12; SM-X200 Build/SP1A.210812.016) ${CHROME} Safari/537.36` },
      name: 'Android tablet (SM-X200)' },
    { why: 'Firefox on Android says no model', nav: { userAgent: 'Mozilla/5.0 (Android 13; Mobile; rv:120.0) Gecko/120.0 Firefox/120.0' },
      name: 'Android phone' },
    { why: 'an iPhone', nav: { userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1' },
      name: 'iPhone' },
    { why: 'an iPad says it is a Mac, with a touch screen',
      nav: { userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15', maxTouchPoints: 5 },
      name: 'iPad' },
    { why: 'a Mac', nav: { userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15' },
      name: 'Safari on Mac' },
    { why: 'headless Chromium on Linux', nav: { userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0.0.0 Safari/537.36', userAgentData: { platform: 'Linux', mobile: false } },
      name: 'Chrome on Linux' },
    { why: 'Edge on Windows', nav: { userAgent: `Mozilla/5.0 (Windows NT 10.0; Win64; x64) ${CHROME} Safari/537.36 Edg/120.0.0.0`, userAgentData: { platform: 'Windows' } },
      name: 'Edge on Windows' },
    { why: 'a television', nav: { userAgent: 'Mozilla/5.0 (SMART-TV; Linux; Tizen 6.0) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/4.0 Chrome/76.0 TV Safari/537.36' },
      name: 'TV' },
    { why: 'a browser that says nothing', nav: { userAgent: '' }, name: 'Browser' },
  ];
  for (const { why, nav, model, name } of cases) assert.equal(deviceName(nav, model), name, why);
});
