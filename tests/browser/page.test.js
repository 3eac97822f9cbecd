// The recipient's page in a real browser against the real strovo-unlock.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const {
  PASSWORD, launchBrowser, makeStick, startUnlock, watch, reportViolations, shotPath, slowProxy, checkA11y,
} = require('./harness');

const CSP = "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-ancestors 'none'";
const RO_TEXT = 'Dieser Container ist schreibgeschützt.';

let browser;
let logoPng;

before(async () => {
  browser = await launchBrowser();
  // A small brand logo, drawn by the browser itself.
  const p = await browser.context.newPage();
  await p.setContent('<div id="l" style="display:inline-block;padding:4px 10px;font:700 22px sans-serif;' +
    'color:#fff;background:#1f6feb;border-radius:6px">ACME</div>');
  logoPng = await p.locator('#l').screenshot({ omitBackground: true });
  await p.close();
});

after(async () => {
  if (browser) await browser.close();
});

// One stick, one running strovo-unlock, one page on it. The page is opened
// on the program's address (with ?t=) unless query is false.
async function withPage({ stick = {}, stdinSecret, query = true, width = 1280, reducedMotion, proxy = false } = {}, body) {
  const s = makeStick(stick);
  let prog;
  let page;
  let slow;
  try {
    prog = await startUnlock(s.container, { stdinSecret: stdinSecret === true ? s.password : stdinSecret });
    page = await browser.context.newPage();
    await page.setViewportSize({ width, height: 860 });
    if (reducedMotion) await page.emulateMedia({ reducedMotion });
    await reportViolations(page);
    // Through the slow proxy the page has the proxy's address.
    let origin = prog.origin;
    if (proxy) {
      slow = await slowProxy(Number(new URL(prog.origin).port));
      origin = slow.origin;
    }
    const w = watch(page, origin);
    // query: true for the program's address, false for none, or a text of
    // its own (such as a wrong token).
    await page.goto(origin + (typeof query === 'string' ? query : query ? '/?t=' + prog.token : '/'));
    await page.waitForFunction(() => document.getElementById('uuid').textContent !== '');
    await body({ stick: s, prog, page, w, slow });
    w.check();
  } finally {
    if (page) await page.close();
    if (slow) await slow.close();
    if (prog) {
      prog.stop();
      await prog.exited;
    }
    s.remove();
  }
}

const text = (page, sel) => page.locator(sel).textContent();
const visible = (page, sel) => page.locator(sel).isVisible();

async function unlockOnPage(page, secret = PASSWORD) {
  await page.fill('#pw', secret);
  await page.press('#pw', 'Enter');
  await page.waitForFunction(() => !document.getElementById('filesView').hidden);
}

async function rows(page) {
  await page.waitForSelector('#list table, #list .leer');
  return page.$$eval('#list tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
}

async function info(prog) {
  return (await fetch(prog.origin + '/api/info')).json();
}

// Files as the browser's DataTransfer would carry them in a drop.
async function dataTransfer(page, files) {
  return page.evaluateHandle((fs) => {
    const dt = new DataTransfer();
    for (const f of fs) dt.items.add(new File([f.body], f.name, { type: 'text/plain' }));
    return dt;
  }, files);
}

function today() {
  const now = Date.now();
  return [now, now - 86400000].map((t) => new Date(t).toLocaleDateString('de-AT'));
}

describe('loading', () => {
  it('is served as built from ui.html, under its security policy', async () => {
    const s = makeStick();
    const prog = await startUnlock(s.container);
    try {
      const r = await fetch(prog.origin + '/');
      assert.equal(r.status, 200);
      assert.equal(r.headers.get('content-type'), 'text/html; charset=utf-8');
      assert.equal(r.headers.get('content-security-policy'), CSP);
      const served = Buffer.from(await r.arrayBuffer());
      assert.ok(served.equals(fs.readFileSync(process.env.STROVO_UI_HTML)), 'the served page differs from ui.html');
    } finally {
      prog.stop();
      await prog.exited;
      s.remove();
    }
  });

  it('shows a sealed stick: grouped identifier, no count, focus in the password field', async () => {
    await withPage({}, async ({ page, prog }) => {
      const i = await info(prog);
      assert.match(i.uuid, /^[0-9a-f]{32}$/);
      assert.equal(await text(page, '#uuid'), i.uuid.match(/.{8}/g).join(' '));
      assert.equal(await text(page, '#tries'), '');
      assert.equal(await text(page, '#sealText'), 'Versiegelt');
      assert.equal(await page.getAttribute('#seal', 'class'), 'seal');
      assert.equal(await text(page, '#marke'), 'Trelk Vault');
      assert.equal(await text(page, '#marke .akzent'), 'Vault');
      assert.equal(await page.title(), 'Trelk Vault');
      assert.equal(await page.getAttribute('html', 'lang'), 'de');
      assert.equal(await text(page, 'label[for=pw]'), 'Passwort oder Recovery-Key');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'pw');
      assert.equal(await page.getAttribute('#pw', 'autocomplete'), 'off');
      assert.ok(await visible(page, '#lockView'));
      assert.ok(!(await visible(page, '#filesView')));
      assert.ok(!(await visible(page, '#ownerBox')));
      assert.ok(!(await visible(page, '#logo')));
      assert.equal(await text(page, 'footer'), 'Bereitgestellt mit Trelk\u00a0Vault · Datenträgerverschlüsselung');
      assert.equal(await text(page, 'footer b'), 'Trelk\u00a0Vault');
    });
  });

  it('shows the failed attempts: 2 von 5 Fehlversuchen', async () => {
    await withPage({ stick: { max: 5, fails: 2 } }, async ({ page }) => {
      assert.equal(await text(page, '#tries'), '2 von 5 Fehlversuchen');
    });
  });

  it('fades the views in, except when the system asks for reduced motion', async () => {
    await withPage({}, async ({ page }) => {
      assert.equal(await page.$eval('#lockView', (e) => getComputedStyle(e).animationName), 'rein');
    });
    await withPage({ reducedMotion: 'reduce' }, async ({ page }) => {
      assert.equal(await page.$eval('#lockView', (e) => getComputedStyle(e).animationName), 'none');
    });
  });

  it('without ?t= shows the information, and guarded requests fail with "Fehlgeschlagen"', async () => {
    await withPage({ query: false }, async ({ page, prog, w }) => {
      w.allow('/api/unlock', 401);
      assert.equal((await text(page, '#uuid')).length, 35);
      await page.fill('#pw', PASSWORD);
      await page.click('#unlockBtn');
      await page.waitForFunction(() => document.getElementById('msg').textContent === 'Fehlgeschlagen');
      assert.ok(await visible(page, '#lockView'));
      assert.equal((await info(prog)).tries, 0, 'a refused request must not count as an attempt');
      assert.equal(await text(page, '#tries'), '');
    });
  });
});

describe('unlocking', () => {
  it('refuses an empty password without a request, reports a wrong one, opens with the right one', async () => {
    await withPage({}, async ({ page, w }) => {
      w.allow('/api/unlock', 401);
      await page.press('#pw', 'Enter');
      assert.equal(await text(page, '#msg'), 'Bitte Passwort eingeben.');
      assert.equal(w.requestsTo('/api/unlock').length, 0);

      // While the key is derived the button is off and the line says so.
      const during = [];
      await page.route('**/api/unlock', async (route) => {
        during.push(await page.evaluate(() => [document.getElementById('msg').textContent,
          document.getElementById('unlockBtn').disabled]));
        await route.continue();
      });
      await page.fill('#pw', 'falsch');
      await page.press('#pw', 'Enter');
      await page.waitForFunction(() => document.getElementById('tries').textContent !== '');
      assert.equal(await text(page, '#msg'), 'Passwort stimmt nicht.');
      assert.equal(await text(page, '#tries'), '1 von 10 Fehlversuchen');
      assert.ok(await page.isEnabled('#unlockBtn'));
      assert.ok(await visible(page, '#lockView'));
      const sent = w.requestsTo('/api/unlock');
      assert.equal(sent.length, 1);

      await page.fill('#pw', PASSWORD);
      await page.click('#unlockBtn');
      await page.waitForFunction(() => !document.getElementById('filesView').hidden);
      assert.deepEqual(during, [['Schlüssel wird abgeleitet …', true], ['Schlüssel wird abgeleitet …', true]]);
      assert.ok(!(await visible(page, '#lockView')));
      assert.equal(await text(page, '#sealText'), 'Entsiegelt');
      assert.equal(await page.getAttribute('#seal', 'class'), 'seal open');
      assert.equal(await text(page, '#msg'), '');
      assert.equal(await page.inputValue('#pw'), '');
      // The button comes back once the list is drawn, after the view shows.
      await page.waitForFunction(() => !document.getElementById('unlockBtn').disabled);
      assert.equal(await text(page, '#inhalt'), 'Inhalt');
      // Focus moves to the content.
      assert.equal(await page.evaluate(() => document.activeElement.id), 'inhalt');
      assert.ok(await visible(page, '#addBtn'));
      assert.ok(await visible(page, '#lockBtn'));
      assert.ok(!(await visible(page, '#hinweisRo')));
    });
  });

  it('opens with the recovery key written with hyphens', async () => {
    await withPage({}, async ({ page, stick }) => {
      assert.match(stick.recovery, /^[A-Z2-7]{4}(-[A-Z2-7]{4}){7}$/);
      await unlockOnPage(page, stick.recovery);
      assert.equal(await text(page, '#sealText'), 'Entsiegelt');
    });
  });

  it('goes straight to the content view when the stick is already unlocked', async () => {
    const files = [['Vertrag.pdf', Buffer.from('%PDF-1.4 test')]];
    await withPage({ stick: { files }, stdinSecret: true }, async ({ page, prog, w }) => {
      assert.match(prog.stdout(), /^Entsperrt\.\n/);
      await page.waitForSelector('#list table');
      assert.ok(!(await visible(page, '#lockView')));
      assert.equal(await text(page, '#sealText'), 'Entsiegelt');
      assert.deepEqual((await rows(page)).map((r) => r[0]), ['Vertrag.pdf']);
      assert.ok(await visible(page, '#addBtn'));
      assert.equal(w.requestsTo('/api/unlock').length, 0);
    });
  });
});

describe('branding', () => {
  const brand = '<b>Firma</b> & "Söhne" <img src=x onerror=alert(1)>';
  const hinweis = {
    brand,
    logo: 'logo.png',
    notice: 'Fund bitte an <IT> melden & zurückgeben.',
    owner: 'Anna <Admin>',
    uuid: '',
  };

  it('shows brand, logo, owner and notice as text, never as markup', async () => {
    await withPage({ stick: { hinweis, logo: logoPng } }, async ({ page }) => {
      await page.waitForFunction(() => !document.getElementById('logo').hidden);
      assert.equal(await text(page, '#marke'), brand);
      assert.equal(await page.$eval('#marke', (e) => e.childElementCount), 0);
      assert.equal(await page.title(), brand);
      assert.equal(await page.getAttribute('#logo', 'alt'), brand);
      assert.ok(await page.$eval('#logo', (e) => e.complete && e.naturalWidth > 0));
      assert.equal(await page.$eval('#logo', (e) => new URL(e.src).pathname), '/logo.png');
      assert.ok(await visible(page, '#ownerBox'));
      assert.equal(await text(page, '#ownerBox'),
        'Dieser Stick gehört Anna <Admin>. Fund bitte an <IT> melden & zurückgeben.');
      assert.equal(await text(page, '#ownerBox b'), 'Anna <Admin>');
      assert.deepEqual(await page.$$eval('#ownerBox *', (es) => es.map((e) => e.tagName)), ['B', 'SPAN']);
      assert.equal(await page.$$eval('img', (es) => es.length), 1);
      assert.equal(await text(page, 'footer b'), 'Trelk\u00a0Vault');
    });
  });

  it('shows only the notice when there is no owner, with its line breaks', async () => {
    const notice = 'Bitte <sorgsam> behandeln.\nBei Fund:\nIT-Abteilung, Zimmer 4';
    await withPage({ stick: { hinweis: { notice } } }, async ({ page }) => {
      assert.equal(await text(page, '#ownerBox'), notice);
      // Three lines on the screen, not one.
      assert.deepEqual(await page.$eval('#ownerBox .notiz', (e) => [e.innerText.split('\n').length, getComputedStyle(e).whiteSpace]),
        [3, 'pre-line']);
      assert.equal(await text(page, '#marke'), 'Trelk Vault');
    });
  });

  it('hides the logo again when it does not load', async () => {
    await withPage({ stick: { hinweis: { logo: 'logo.png' } } }, async ({ page, w }) => {
      w.allow('/logo.png', 404);
      await page.waitForFunction(() => {
        const l = document.getElementById('logo');
        return l.getAttribute('src') !== null && l.complete;
      });
      assert.ok(!(await visible(page, '#logo')));
      assert.equal(await page.getAttribute('#logo', 'alt'), '');
      assert.ok(!(await visible(page, '#ownerBox')));
    });
  });
});

describe('the list', () => {
  it('shows sizes, dates and names as text, with download links and delete buttons', async () => {
    const files = [
      ['a.bin', Buffer.alloc(1023, 1)],
      ['b.bin', Buffer.alloc(1024, 2)],
      ['c.bin', Buffer.alloc(1048576, 3)],
      ['Bericht & Plan <neu>.txt', Buffer.from('x')],
    ];
    await withPage({ stick: { files }, stdinSecret: true }, async ({ page, prog }) => {
      const r = await rows(page);
      // Text files can be viewed in the browser, other files not.
      assert.deepEqual(r.map((c) => [c[0], c[1], c[3]]), [
        ['a.bin', '1023 B', 'Entfernen'],
        ['b.bin', '1.0 KB', 'Entfernen'],
        ['c.bin', '1.0 MB', 'Entfernen'],
        ['Bericht & Plan <neu>.txt', '1 B', 'AnsehenEntfernen'],
      ]);
      for (const c of r) assert.ok(today().includes(c[2]), `date ${c[2]}`);
      assert.deepEqual(await page.$$eval('#list th', (ths) => ths.map((t) => t.textContent)),
        ['Name', 'Größe', 'Geändert', '']);
      assert.equal(await page.getAttribute('#list th:nth-child(4)', 'aria-label'), 'Aktionen');
      assert.equal(await page.$$eval('#list td a.dl', (as) => as.length), 4);

      const ids = (await (await fetch(prog.origin + '/api/files', { headers: { 'X-TK-Token': prog.token } })).json())
        .map((e) => e.id);
      const links = await page.$$eval('#list a.dl', (as) => as.map((a) => [a.getAttribute('href'), a.hasAttribute('download')]));
      assert.deepEqual(links, ids.map((id) => [`/api/file/${id}?t=${prog.token}`, true]));
      const dels = await page.$$eval('#list button.del', (bs) => bs.map((b) => [b.dataset.id, b.title, b.getAttribute('aria-label')]));
      assert.deepEqual(dels, ids.map((id, i) => [id, 'Entfernen', `„${files[i][0]}“ entfernen`]));
      assert.equal(await page.$$eval('#list b, #list img, #list neu', (es) => es.length), 0);
    });
  });

  it('formats sizes the same way up to gigabytes', async () => {
    await withPage({}, async ({ page }) => {
      const got = await page.evaluate(() => [0, 1023, 1024, 1536, 1048575, 1048576, 1073741823, 1073741824, 5368709120]
        .map((n) => fmt(n)));
      assert.deepEqual(got, ['0 B', '1023 B', '1.0 KB', '1.5 KB', '1024.0 KB', '1.0 MB', '1024.0 MB', '1.00 GB', '5.00 GB']);
      assert.equal(await page.evaluate(() => escHtml(`<a href="x">&'`)), '&lt;a href=&quot;x&quot;&gt;&amp;&#39;');
    });
  });

  it('shows the empty notice for an empty container', async () => {
    await withPage({ stdinSecret: true }, async ({ page }) => {
      await page.waitForSelector('#list .leer');
      assert.equal(await text(page, '#list'), 'Noch keine Dateien im Container. Füge oben die erste hinzu.');
      assert.ok(await visible(page, '#dropzone'));
      assert.equal(await text(page, '#dropzone'), 'Dateien hierher ziehen');
    });
  });
});

describe('files', () => {
  it('downloads a file under its own name with its bytes', async () => {
    const umlaut = Buffer.from('Grüße aus Wien — äöüß\n', 'utf8');
    const binary = crypto.randomBytes(200000);
    const files = [['Übersicht März.txt', umlaut], ['Bericht & Plan (final).bin', binary]];
    await withPage({ stick: { files }, stdinSecret: true }, async ({ page }) => {
      await page.waitForSelector('#list table');
      for (const [i, [name, data]] of files.entries()) {
        const [download] = await Promise.all([
          page.waitForEvent('download'),
          page.locator('#list a.dl').nth(i).click(),
        ]);
        assert.equal(download.suggestedFilename(), name);
        assert.equal(await download.failure(), null);
        assert.ok(fs.readFileSync(await download.path()).equals(data), `bytes of ${name}`);
      }
    });
  });

  it('uploads three dropped files one after another, the bar counting bytes', async () => {
    await withPage({ stdinSecret: true }, async ({ page, w }) => {
      await page.waitForSelector('#list .leer');

      // The outline stays while the drag moves between nested elements.
      const dt = await dataTransfer(page, [
        { name: 'eins.txt', body: 'eins' },
        { name: 'zwei – Ä.txt', body: 'zweizwei' },
        { name: 'drei.txt', body: 'dreidreidrei' },
      ]);
      const over = () => page.$eval('#drop', (e) => e.classList.contains('over'));
      await page.dispatchEvent('#drop', 'dragenter', { dataTransfer: dt });
      await page.dispatchEvent('#list', 'dragenter', { dataTransfer: dt });
      await page.dispatchEvent('#drop', 'dragleave', { dataTransfer: dt });
      assert.ok(await over());
      await page.dispatchEvent('#list', 'dragover', { dataTransfer: dt });
      await page.dispatchEvent('#list', 'dragleave', { dataTransfer: dt });
      assert.ok(!(await over()));

      // Each upload is passed on to the program and its answer handed back,
      // so an upload that starts before the previous one was answered shows.
      let busy = false;
      let overlapped = false;
      const bar = [];
      await page.route('**/api/upload', async (route) => {
        if (busy) overlapped = true;
        busy = true;
        bar.push(await page.$eval('#prog', (p) => [p.value, !p.hidden]));
        const answer = await route.fetch();
        busy = false;
        await route.fulfill({ response: answer });
      });
      await page.dispatchEvent('#list', 'dragenter', { dataTransfer: dt });
      assert.ok(await over());
      await page.dispatchEvent('#list', 'drop', { dataTransfer: dt });
      assert.ok(!(await over()));
      await page.waitForFunction(() => document.querySelectorAll('#list tbody tr').length === 3);
      await page.waitForFunction(() => document.getElementById('prog').hidden);

      assert.equal(w.requestsTo('/api/upload').length, 3);
      assert.ok(!overlapped, 'uploads overlapped');
      // 4, 8 and 12 bytes: the whole batch's bar starts each file at the
      // bytes sent before it.
      assert.deepEqual(bar.map(([v, shown]) => [Math.round(v * 24), shown]), [[0, true], [4, true], [12, true]]);
      assert.deepEqual((await rows(page)).map((r) => [r[0], r[1]]),
        [['eins.txt', '4 B'], ['zwei – Ä.txt', '8 B'], ['drei.txt', '12 B']]);
      assert.equal(await text(page, '#msg'), '');
    });
  });

  it('uploads what the file chooser gives and can take the same file again', async () => {
    await withPage({ stdinSecret: true }, async ({ page }) => {
      await page.waitForSelector('#list .leer');
      const file = { name: 'notiz.txt', mimeType: 'text/plain', buffer: Buffer.from('hallo') };
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#addBtn')]);
      assert.ok(chooser.isMultiple());
      await chooser.setFiles([file]);
      await page.waitForFunction(() => document.querySelectorAll('#list tbody tr').length === 1);
      assert.equal(await page.$eval('#file', (f) => f.value), '');
      // The same name again: the question, answered "keep both".
      const [again] = await Promise.all([page.waitForEvent('filechooser'), page.click('#dropzone')]);
      await again.setFiles([file]);
      await page.waitForSelector('#doppelt[open]');
      await page.click('#doppelt button[data-wahl="beide"]');
      await page.waitForFunction(() => document.querySelectorAll('#list tbody tr').length === 2);
      assert.deepEqual((await rows(page)).map((r) => r[0]), ['notiz.txt', 'notiz (2).txt']);
    });
  });

  it('asks before deleting: cancelled sends nothing, confirmed removes the entry', async () => {
    const files = [['alt.txt', Buffer.from('alt')], ['bleibt.txt', Buffer.from('bleibt')]];
    await withPage({ stick: { files }, stdinSecret: true }, async ({ page, w }) => {
      await page.waitForSelector('#list table');
      const questions = [];
      let answer = false;
      page.on('dialog', async (d) => {
        questions.push([d.type(), d.message()]);
        if (answer) await d.accept(); else await d.dismiss();
      });
      await page.locator('#list button.del').first().click();
      await page.waitForTimeout(200);
      assert.equal(w.requestsTo('/api/delete/').length, 0);
      assert.equal((await rows(page)).length, 2);

      answer = true;
      await page.locator('#list button.del').first().click();
      await page.waitForFunction(() => document.querySelectorAll('#list tbody tr').length === 1);
      assert.equal(w.requestsTo('/api/delete/').length, 1);
      assert.deepEqual((await rows(page)).map((r) => r[0]), ['bleibt.txt']);
      // The question names the file; focus goes to the row that took its place.
      assert.deepEqual(questions, [
        ['confirm', '„alt.txt“ aus dem Container entfernen?'],
        ['confirm', '„alt.txt“ aus dem Container entfernen?'],
      ]);
      await page.waitForFunction(() => document.activeElement.matches('#list button.del'));
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '„bleibt.txt“ entfernen');
    });
  });

  it('shows the space deleted files hold and gives it back', async () => {
    const big = crypto.randomBytes(300000);
    const files = [['gross.bin', big], ['bleibt.txt', Buffer.from('bleibt')]];
    await withPage({ stick: { files }, stdinSecret: true }, async ({ stick, page, prog, w }) => {
      await page.waitForSelector('#list table');
      await page.waitForSelector('#speicher', { state: 'visible' });
      assert.match(await text(page, '#speicherText'), /^Frei auf dem Stick: [0-9.]+ (B|KB|MB|GB)$/);
      assert.ok(!(await visible(page, '#freeBtn')), 'nothing to give back yet');
      const before = fs.statSync(stick.container).size;

      page.on('dialog', (d) => d.accept());
      await page.locator('#list button.del').first().click();
      await page.waitForSelector('#freeBtn', { state: 'visible' });
      // 300000 bytes and one chunk's 16-byte tag.
      assert.match(await text(page, '#speicherText'), / · gelöschte Dateien belegen noch 293\.0 KB$/);
      assert.equal(await text(page, '#freeBtn'), 'Speicher freigeben (293.0 KB)');

      await page.click('#freeBtn');
      await page.waitForFunction(() => document.getElementById('msg').textContent.startsWith('Freigegeben'));
      assert.equal(await text(page, '#msg'), 'Freigegeben: 293.0 KB');
      await page.waitForSelector('#freeBtn', { state: 'hidden' });
      assert.equal(w.requestsTo('/api/compact').length, 1);
      assert.equal((await info(prog)).deleted, 0);
      assert.equal(fs.statSync(stick.container).size, before - 300016);
      const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#list a.dl').first().click()]);
      assert.equal(fs.readFileSync(await download.path()).toString(), 'bleibt');
    });
  });
});

describe('read-only stick', () => {
  const files = [['Handbuch.pdf', Buffer.from('%PDF-1.4 handbuch')]];

  it('is shown as read-only after the unlock on the page and again on reload', async () => {
    await withPage({ stick: { files, readonly: true } }, async ({ page, w }) => {
      w.allow('/api/upload', 500);
      await unlockOnPage(page);
      await page.waitForSelector('#list table');
      const readOnlyView = async () => {
        assert.ok(await visible(page, '#hinweisRo'));
        assert.equal(await text(page, '#hinweisRo'),
          'Dieser Stick ist schreibgeschützt. Der Inhalt lässt sich lesen und herunterladen, aber nicht ändern.');
        assert.ok(!(await visible(page, '#addBtn')));
        assert.ok(!(await visible(page, '#dropzone')));
        assert.ok(await visible(page, '#lockBtn'));
        assert.equal(await page.$$eval('#list button.del', (b) => b.length), 0);
        assert.deepEqual((await rows(page)).map((r) => [r[0], r[3]]), [['Handbuch.pdf', 'Ansehen']]);
        assert.equal(await text(page, '#sealText'), 'Entsiegelt');
      };
      await readOnlyView();

      // A drop is not taken: no outline, no request.
      const dt = await dataTransfer(page, [{ name: 'neu.txt', body: 'neu' }]);
      await page.dispatchEvent('#list', 'dragenter', { dataTransfer: dt });
      assert.ok(!(await page.$eval('#drop', (e) => e.classList.contains('over'))));
      await page.dispatchEvent('#list', 'drop', { dataTransfer: dt });
      await page.waitForTimeout(300);
      assert.equal(w.requestsTo('/api/upload').length, 0);

      // Files that still reach the upload are refused by the stick, and every
      // refusal is listed in the message line.
      await page.setInputFiles('#file', [
        { name: 'eins.txt', mimeType: 'text/plain', buffer: Buffer.from('1') },
        { name: 'zwei.txt', mimeType: 'text/plain', buffer: Buffer.from('2') },
      ]);
      await page.waitForFunction(() => document.getElementById('msg').textContent !== '');
      assert.equal(await text(page, '#msg'), `eins.txt: ${RO_TEXT} · zwei.txt: ${RO_TEXT}`);
      assert.ok(await visible(page, '#msg'));
      assert.equal(w.requestsTo('/api/upload').length, 2);
      await page.waitForFunction(() => document.getElementById('prog').hidden);

      await page.reload();
      await page.waitForSelector('#list table');
      await readOnlyView();
      assert.equal(w.requestsTo('/api/unlock').length, 1);
    });
  });
});

describe('sealing', () => {
  it('shows the sealed screen, and the program has ended', async () => {
    const hinweis = { brand: 'ACME Logistik', logo: 'logo.png', owner: 'Anna' };
    await withPage({ stick: { hinweis, logo: logoPng } }, async ({ page, prog }) => {
      // Sealed while the list is still on its way: its late answer must not
      // disturb the sealed screen. The program's answer is fetched at once
      // and handed to the page only after the seal (the program may have
      // ended by then, so the request cannot go to it late).
      let releaseList;
      const listHeld = new Promise((r) => { releaseList = r; });
      let listFetched;
      const fetched = new Promise((r) => { listFetched = r; });
      await page.route('**/api/files', async (route) => {
        const response = await route.fetch();
        listFetched();
        await listHeld;
        await route.fulfill({ response }).catch(() => {});
      });
      await unlockOnPage(page);
      await fetched;
      await page.click('#lockBtn');
      await page.waitForSelector('.versiegelt');
      releaseList();
      await page.waitForTimeout(100);
      assert.equal(await text(page, 'h1'), 'Trelk Vault');
      assert.equal(await text(page, 'h1 .akzent'), 'Vault');
      assert.equal(await text(page, '.seal'), 'Versiegelt — dieses Fenster kann geschlossen werden');
      assert.equal(await page.$$eval('img, #lockView, #filesView, #pw', (e) => e.length), 0);
      assert.ok(!(await page.textContent('body')).includes('ACME'));
      const end = await Promise.race([prog.exited, new Promise((r) => setTimeout(() => r('still running'), 5000))]);
      assert.deepEqual(end, { code: 0, signal: null });
      assert.match(prog.stdout(), /Versiegelt\.\n$/);
      // The screen stays after the program is gone.
      await page.waitForTimeout(100);
      assert.equal(await text(page, '.seal'), 'Versiegelt — dieses Fenster kann geschlossen werden');
    });
  });
});

// A one-page PDF with one line of text.
function minimalPdf(line = 'Hallo PDF') {
  const objs = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
  ];
  const stream = `BT /F1 24 Tf 40 100 Td (${line}) Tj ET`;
  objs.push(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
  objs.push('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  let out = '%PDF-1.4\n';
  const offs = [];
  objs.forEach((o, i) => { offs.push(out.length); out += `${i + 1} 0 obj\n${o}\nendobj\n`; });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n` + offs.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('');
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out);
}

async function apiFiles(prog) {
  return (await fetch(prog.origin + '/api/files', { headers: { 'X-TK-Token': prog.token } })).json();
}

async function apiContent(prog, id) {
  return Buffer.from(await (await fetch(`${prog.origin}/api/file/${id}?t=${prog.token}`)).arrayBuffer()).toString();
}

const ENDED = 'Versiegelt — das Programm ist beendet';
const bodyText = (page) => page.evaluate(() => document.body.innerText);

describe('sealing tells the truth', () => {
  it('keeps the controls and says why when the program refuses the seal', async () => {
    await withPage({ stdinSecret: true, query: '/?t=' + 'f'.repeat(64) }, async ({ page, prog, w }) => {
      w.allow('/api/', 401);
      await page.waitForFunction(() => !document.getElementById('filesView').hidden);
      await page.click('#lockBtn');
      await page.waitForFunction(() => document.getElementById('msg').textContent.startsWith('Versiegeln fehlgeschlagen'));
      assert.equal(await text(page, '#msg'),
        'Versiegeln fehlgeschlagen: Diese Seite hat keinen gültigen Zugangsschlüssel. Der Stick ist noch offen.\n' +
        'Bitte die Seite verwenden, die das Programm geöffnet hat, oder das Programm in seinem Fenster mit Strg+C beenden.');
      assert.equal(await page.$$eval('.versiegelt', (e) => e.length), 0);
      assert.ok(await page.isEnabled('#lockBtn'));
      assert.equal(await text(page, '#sealText'), 'Entsiegelt');
      await page.waitForTimeout(500);
      assert.ok(prog.running(), 'the program must still run');
      assert.equal((await info(prog)).unlocked, true);
    });
  });

  it('shows the sealed screen when the program is already gone', async () => {
    await withPage({ stdinSecret: true }, async ({ page, prog, w }) => {
      w.allow('/api/', 'ERR_CONNECTION_REFUSED');
      await page.waitForSelector('#list .leer');
      prog.stop('SIGKILL');
      await prog.exited;
      await page.click('#lockBtn');
      await page.waitForSelector('.versiegelt');
      assert.equal(await text(page, '.seal'), ENDED);
    });
  });
});

describe('after the program has ended', () => {
  it('notices by itself while idle and says how to open the stick again', async () => {
    await withPage({ stdinSecret: true }, async ({ page, prog, w }) => {
      w.allow('/api/', 'ERR_CONNECTION_REFUSED');
      await page.waitForSelector('#list .leer');
      prog.stop('SIGKILL');
      await prog.exited;
      await page.waitForSelector('.versiegelt', { timeout: 20000 });
      assert.equal(await text(page, '.seal'), ENDED);
      assert.deepEqual(await page.$$eval('main > *', (es) => es.map((e) => e.textContent)), [
        'Trelk Vault', ENDED,
        'Das Programm, das diesen Stick geöffnet hat, ist beendet. Der Stick ist wieder verschlossen.',
        'Zum erneuten Öffnen das Entsperr-Programm auf dem Stick noch einmal starten; es öffnet diese Seite neu.',
      ]);
      assert.equal(await page.$$eval('button, input', (e) => e.length), 0);
    });
  });

  // What the recipient does next on a page whose program has ended.
  const actions = [
    ['an unlock', {}, async (page) => {
      await page.fill('#pw', PASSWORD);
      await page.click('#unlockBtn');
    }],
    ['an upload', { stdinSecret: true }, async (page) => {
      await page.waitForSelector('#list .leer');
      await page.setInputFiles('#file', [{ name: 'm1.txt', mimeType: 'text/plain', buffer: Buffer.from('m1') }]);
    }],
    ['a delete', { stdinSecret: true, stick: { files: [['weg.txt', Buffer.from('x')]] } }, async (page) => {
      await page.waitForSelector('#list table');
      page.once('dialog', (d) => d.accept());
      await page.click('#list button.del');
    }],
  ];
  for (const [what, opts, act] of actions) {
    it(`shows the ended screen on ${what}, never the browser's error text`, async () => {
      await withPage(opts, async ({ page, prog, w }) => {
        w.allow('/api/', 'ERR_CONNECTION_REFUSED');
        await page.waitForFunction(() => document.getElementById('uuid').textContent !== '');
        const ready = opts.stdinSecret ? page.waitForSelector('#list table, #list .leer') : Promise.resolve();
        await ready;
        prog.stop('SIGKILL');
        await prog.exited;
        await act(page);
        await page.waitForSelector('.versiegelt', { timeout: 5000 });
        assert.equal(await text(page, '.seal'), ENDED);
        const all = await bodyText(page);
        assert.doesNotMatch(all, /fetch|Failed|error|network/i);
        if (what === 'an upload') assert.match(all, /„m1\.txt“ wurde nicht mehr gespeichert\./);
      });
    });
  }
});

describe('the attempt limit', () => {
  const folge = (lock) => (lock
    ? 'wird das Passwort gesperrt: der Stick lässt sich danach nur noch mit dem Recovery-Key öffnen'
    : 'wird der Stick gelöscht: sein Inhalt lässt sich danach von niemandem mehr öffnen');

  async function wrong(page, n, max) {
    await page.fill('#pw', 'falsch');
    await page.press('#pw', 'Enter');
    await page.waitForFunction((want) => document.getElementById('tries').textContent === want, `${n} von ${max} Fehlversuchen`);
  }

  for (const max of [2, 3]) {
    for (const lock of [false, true]) {
      it(`limit ${max}, ${lock ? 'lock' : 'erase'}: attempts left, a warning before the last, the state at the limit`, async () => {
        await withPage({ stick: { max, lock } }, async ({ page, prog, stick, w }) => {
          w.allow('/api/unlock', 401);
          assert.ok(!(await visible(page, '#rest')));
          assert.ok(!(await visible(page, '#warnung')));
          for (let n = 1; n < max; n++) {
            await wrong(page, n, max);
            const left = max - n;
            if (left > 1) {
              assert.equal(await text(page, '#rest'), `Noch ${left} Versuche. Nach dem letzten Fehlversuch ${folge(lock)}.`);
              assert.ok(!(await visible(page, '#warnung')));
            } else {
              assert.ok(!(await visible(page, '#rest')));
              assert.ok(await visible(page, '#warnung'));
              assert.equal(await text(page, '#warnung'), `Achtung: letzter Versuch. Ist auch diese Eingabe falsch, ${folge(lock)}. ` +
                'Prüfe sie mit „Anzeigen“, bevor du sie abschickst.');
            }
          }
          // What was typed can be seen before the last try.
          await page.fill('#pw', 'falsch');
          await page.click('#zeigen');
          assert.equal(await page.getAttribute('#pw', 'type'), 'text');
          assert.equal(await page.getAttribute('#zeigen', 'aria-pressed'), 'true');
          assert.equal(await text(page, '#zeigen'), 'Verbergen');
          await page.click('#zeigen');
          assert.equal(await page.getAttribute('#pw', 'type'), 'password');

          await wrong(page, max, max);
          const atLimit = async () => {
            assert.ok(await visible(page, '#sperre'));
            assert.doesNotMatch(await bodyText(page), /strovo/);
            if (lock) {
              assert.equal(await text(page, '#sperre h2'), 'Passwort gesperrt');
              assert.match(await text(page, '#sperre'), /nur noch mit dem Recovery-Key/);
              assert.ok(await visible(page, '#lockForm'));
              assert.equal(await text(page, '#pwLabel'), 'Recovery-Key');
            } else {
              assert.equal(await text(page, '#sperre h2'), 'Stick gelöscht');
              assert.match(await text(page, '#sperre'), /weder mit dem Passwort noch mit dem Recovery-Key/);
              assert.ok(!(await visible(page, '#lockForm')));
            }
            assert.ok(!(await visible(page, '#warnung')));
            assert.equal(await page.evaluate(() => document.activeElement.id), 'sperre');
          };
          await atLimit();
          await page.reload();
          await page.waitForFunction(() => !document.getElementById('sperre').hidden);
          await atLimit();
          if (lock) {
            await unlockOnPage(page, stick.recovery);
            assert.equal(await text(page, '#sealText'), 'Entsiegelt');
          } else {
            assert.equal((await info(prog)).tries, max);
          }
        });
      });
    }
  }
});

describe('uploads', () => {
  it('shows the progress of a slow upload byte by byte, with name, percent and "x von y"', async () => {
    await withPage({ stdinSecret: true, proxy: true }, async ({ page, prog, slow }) => {
      await page.waitForSelector('#list .leer');
      // The loopback socket buffers between the browser and the proxy take
      // up to about 10 MB before the throttle is felt: the file is several
      // times that, so most of it is counted at the proxy's pace.
      slow.rate = 4 * 1024 * 1024;
      await page.evaluate(() => {
        window.werte = [];
        const $ = (id) => document.getElementById(id);
        new MutationObserver(() => window.werte.push([$('uplName').textContent, $('uplProz').textContent,
          $('uplGesamt').textContent, $('prog').value])).observe($('upl'), { subtree: true, childList: true, characterData: true });
      });
      const big = crypto.randomBytes(40 * 1024 * 1024);
      await page.setInputFiles('#file', [
        { name: 'klein.txt', mimeType: 'text/plain', buffer: Buffer.from('klein') },
        { name: 'gross.bin', mimeType: 'application/octet-stream', buffer: big },
      ]);
      await page.waitForFunction(() => document.querySelectorAll('#list tbody tr').length === 2, null, { timeout: 60000 });
      const werte = await page.evaluate(() => window.werte);
      const gross = werte.filter((v) => v[0] === 'gross.bin').map((v) => parseInt(v[1], 10));
      assert.ok(new Set(gross.filter((p) => p > 0 && p < 100)).size >= 3, `percentages of gross.bin: ${gross}`);
      gross.forEach((p, i) => assert.ok(i === 0 || p >= gross[i - 1], `percentages go back: ${gross}`));
      assert.ok(werte.some((v) => v[0] === 'klein.txt' && v[2].startsWith('Datei 1 von 2 · gesamt')));
      assert.ok(werte.some((v) => v[0] === 'gross.bin' && v[2].startsWith('Datei 2 von 2 · gesamt')));
      const batch = werte.map((v) => v[3]).filter((x) => x > 0 && x < 1);
      assert.ok(new Set(batch).size >= 3, 'the bar of the whole batch moves in between');
      assert.ok(await page.evaluate(() => document.getElementById('upl').hidden));
      const stored = await apiFiles(prog);
      assert.deepEqual(stored.map((e) => [e.name, e.size]), [['klein.txt', 5], ['gross.bin', big.length]]);
    });
  });

  it('cancel drops the file under way and keeps the files before it', async () => {
    await withPage({ stdinSecret: true, proxy: true }, async ({ page, prog, slow, w }) => {
      await page.waitForSelector('#list .leer');
      slow.rate = 512 * 1024;
      await page.setInputFiles('#file', [
        { name: 'eins.txt', mimeType: 'text/plain', buffer: Buffer.from('eins') },
        { name: 'zwei.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(12 * 1024 * 1024, 2) },
        { name: 'drei.txt', mimeType: 'text/plain', buffer: Buffer.from('drei') },
      ]);
      // Held while the second file is under way: more than the socket
      // buffers can take is still in the browser when cancel is pressed.
      await page.waitForFunction(() => document.getElementById('uplName').textContent === 'zwei.bin', null, { timeout: 20000 });
      slow.hold();
      await page.waitForTimeout(300);
      await page.click('#abbrechen');
      await page.waitForFunction(() => document.getElementById('upl').hidden);
      slow.rate = Infinity;
      slow.release();
      await page.waitForSelector('#list table');
      assert.deepEqual((await rows(page)).map((r) => r[0]), ['eins.txt']);
      assert.equal(await text(page, '#msg'), 'Hochladen abgebrochen: „zwei.bin“ und die Dateien danach wurden nicht gespeichert.');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'addBtn');
      assert.equal(w.requestsTo('/api/upload').length, 2);
      assert.ok(prog.running());
      assert.deepEqual((await apiFiles(prog)).map((e) => e.name), ['eins.txt']);
    });
  });

  it('warns before the page is left while an upload runs', async () => {
    await withPage({ stdinSecret: true, proxy: true }, async ({ page, prog, slow }) => {
      await page.waitForSelector('#list .leer');
      slow.hold();
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#addBtn')]);
      await chooser.setFiles([{ name: 'lang.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(2 * 1024 * 1024, 1) }]);
      await page.waitForSelector('#upl:not([hidden])');
      const dialogs = [];
      page.on('dialog', async (d) => { dialogs.push(d.type()); await d.dismiss(); });
      await page.close({ runBeforeUnload: true });
      await page.waitForFunction(() => true).catch(() => {});
      for (let i = 0; i < 50 && dialogs.length === 0; i++) await new Promise((r) => setTimeout(r, 100));
      assert.deepEqual(dialogs, ['beforeunload']);
      assert.ok(!page.isClosed());
      slow.release();
      await page.waitForFunction(() => document.querySelectorAll('#list tbody tr').length === 1, null, { timeout: 20000 });
      assert.deepEqual((await apiFiles(prog)).map((e) => e.name), ['lang.bin']);
    });
  });

  it('stores names with ", %22 and umlauts exactly as chosen', async () => {
    const names = ['Angebot "final".txt', '100%22 Rabatt.txt', 'Grüße – Ärger ß.txt', '50% von %0A und %25.txt'];
    await withPage({ stdinSecret: true }, async ({ page, prog }) => {
      await page.waitForSelector('#list .leer');
      await page.setInputFiles('#file', names.map((name) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(name) })));
      await page.waitForFunction((n) => document.querySelectorAll('#list tbody tr').length === n, names.length);
      assert.deepEqual((await rows(page)).map((r) => r[0]), names);
      const stored = await apiFiles(prog);
      assert.deepEqual(stored.map((e) => e.name), names);
      for (const e of stored) assert.equal(await apiContent(prog, e.id), e.name);
    });
  });

  it('asks about a name that is already there: skip, keep both, replace', async () => {
    await withPage({ stick: { files: [['bericht.txt', Buffer.from('alt')]] }, stdinSecret: true }, async ({ page, prog, w }) => {
      await page.waitForSelector('#list table');
      const send = async (body, wahl) => {
        await page.setInputFiles('#file', [{ name: 'bericht.txt', mimeType: 'text/plain', buffer: Buffer.from(body) }]);
        await page.waitForSelector('#doppelt[open]');
        assert.equal(await text(page, '#doppeltTitel'), '„bericht.txt“ gibt es schon');
        await page.click(`#doppelt button[data-wahl="${wahl}"]`);
      };
      await send('neu1', 'ueberspringen');
      await page.waitForTimeout(300);
      assert.equal(w.requestsTo('/api/upload').length, 0);
      await send('neu2', 'beide');
      await page.waitForFunction(() => document.querySelectorAll('#list tbody tr').length === 2);
      await send('neu3', 'ersetzen');
      await page.waitForFunction(() => [...document.querySelectorAll('#list tbody tr td.name')].map((t) => t.textContent).join('|') ===
        'bericht (2).txt|bericht.txt');
      const stored = await apiFiles(prog);
      const byName = Object.fromEntries(await Promise.all(stored.map(async (e) => [e.name, await apiContent(prog, e.id)])));
      assert.deepEqual(byName, { 'bericht (2).txt': 'neu2', 'bericht.txt': 'neu3' });
      assert.equal(w.requestsTo('/api/upload').length, 2);
    });
  });
});

describe('viewing in the browser', () => {
  it('opens images, PDF and text in a tab of their own that cannot reach the token or the API', async () => {
    const evil = '<script>fetch("/api/lock",{method:"POST"})</script><b>fett</b>';
    const files = [['bild.png', logoPng], ['brief.pdf', minimalPdf()], ['notiz.txt', Buffer.from(evil)], ['tabelle.xlsx', Buffer.from('x')]];
    await withPage({ stick: { files }, stdinSecret: true }, async ({ page, prog }) => {
      await page.waitForSelector('#list table');
      assert.deepEqual((await rows(page)).map((r) => r[3]), ['AnsehenEntfernen', 'AnsehenEntfernen', 'AnsehenEntfernen', 'Entfernen']);
      for (const [i, name] of ['bild.png', 'brief.pdf', 'notiz.txt'].entries()) {
        const [tab] = await Promise.all([page.context().waitForEvent('page'), page.locator('#list a.view').nth(i).click()]);
        await tab.waitForLoadState();
        assert.match(new URL(tab.url()).pathname, new RegExp(`^/view/[0-9a-f]{64}/${encodeURIComponent(name).replace('.', '\\.')}$`));
        assert.ok(!tab.url().includes(prog.token), 'the token is in the view address');
        const tried = await tab.evaluate(async () => {
          const out = { href: location.href, referrer: document.referrer, opener: window.opener === null, type: document.contentType };
          for (const [k, path, method] of [['files', '/api/files', 'GET'], ['lock', '/api/lock', 'POST']]) {
            try { out[k] = (await fetch(path, { method })).status; } catch (e) { out[k] = 'blocked'; }
          }
          return out;
        });
        assert.notEqual(tried.files, 200, `${name}: the list was fetched from the viewed tab`);
        assert.notEqual(tried.lock, 200, `${name}: the seal was reached from the viewed tab`);
        assert.equal(tried.referrer, '');
        assert.ok(tried.opener);
        if (name === 'notiz.txt') {
          assert.equal(tried.type, 'text/plain');
          assert.equal(await tab.evaluate(() => document.body.innerText), evil);
        }
        if (name !== 'notiz.txt') {
          await tab.waitForTimeout(name === 'brief.pdf' ? 4000 : 500);
          await tab.screenshot({ path: shotPath(`view-${name}.png`) });
        }
        await tab.close();
      }
      assert.ok(prog.running());
      assert.equal((await info(prog)).unlocked, true);

      // The answers themselves.
      const ids = Object.fromEntries((await apiFiles(prog)).map((e) => [e.name, e.id]));
      const want = { 'bild.png': 'image/png', 'brief.pdf': 'application/pdf', 'notiz.txt': 'text/plain; charset=utf-8' };
      for (const [name, type] of Object.entries(want)) {
        const link = await fetch(`${prog.origin}/api/view/${ids[name]}?t=${prog.token}`, { redirect: 'manual' });
        assert.equal(link.status, 303);
        const r = await fetch(prog.origin + link.headers.get('location'));
        assert.equal(r.status, 200);
        assert.equal(r.headers.get('content-type'), type);
        assert.equal(r.headers.get('content-security-policy'), "sandbox; default-src 'none'; img-src 'self'; style-src 'unsafe-inline'");
        assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
        assert.equal(r.headers.get('content-disposition'), `inline; filename*=UTF-8''${name}`);
        assert.ok(Buffer.from(await r.arrayBuffer()).equals(files.find((f) => f[0] === name)[1]));
      }
      const other = await fetch(`${prog.origin}/api/view/${ids['tabelle.xlsx']}?t=${prog.token}`, { redirect: 'manual' });
      assert.equal(other.status, 404);
      assert.equal((await fetch(`${prog.origin}/api/view/${ids['bild.png']}`, { redirect: 'manual' })).status, 401);
      assert.equal((await fetch(`${prog.origin}/view/${'0'.repeat(64)}/bild.png`)).status, 404);
    });
  });
});

describe('screenshots and accessibility', () => {
  const hinweis = {
    brand: 'ACME Logistik GmbH',
    logo: 'logo.png',
    notice: 'Bei Fund bitte an die IT-Abteilung zurückgeben.\nTelefon: 0123 456 789',
    owner: 'Anna Muster',
  };
  const files = [
    ['Angebot 2025 (final).pdf', Buffer.alloc(1048576 * 2 + 314572, 7)],
    ['Übersicht & Kennzahlen.xlsx', Buffer.alloc(48213, 1)],
    ['Protokoll_Sitzung_März_Geschäftsleitung_Entwurf_v3.docx', Buffer.alloc(1023, 2)],
  ];

  for (const width of [1280, 390]) {
    // Every state of the page: a screenshot to look at, and no violation of
    // the WCAG A and AA rules.
    const state = async (page, name) => {
      await page.screenshot({ path: shotPath(`${name}-${width}.png`), fullPage: true });
      await checkA11y(page, `${name} at ${width} px`);
    };

    it(`sealed, unlocked and sealed screen at ${width} px`, async () => {
      await withPage({ stick: { hinweis, logo: logoPng, files, max: 10, fails: 1 }, width, reducedMotion: 'reduce' },
        async ({ page }) => {
          await page.waitForFunction(() => !document.getElementById('logo').hidden);
          await state(page, 'sealed');
          await unlockOnPage(page);
          await page.waitForSelector('#list table');
          await state(page, 'unlocked');
          await page.click('#lockBtn');
          await page.waitForSelector('.versiegelt');
          await state(page, 'sealed-screen');
        });
      await withPage({ stick: { files, readonly: true }, stdinSecret: true, width, reducedMotion: 'reduce' },
        async ({ page }) => {
          await page.waitForSelector('#list table');
          await state(page, 'read-only');
        });
    });

    it(`the last attempt, the locked and the erased stick at ${width} px`, async () => {
      await withPage({ stick: { max: 3, fails: 1, lock: true }, width, reducedMotion: 'reduce' }, async ({ page, w }) => {
        w.allow('/api/unlock', 401);
        await state(page, 'attempts-left');
        await page.fill('#pw', 'falsch');
        await page.press('#pw', 'Enter');
        await page.waitForFunction(() => !document.getElementById('warnung').hidden);
        await page.fill('#pw', 'noch-falscher');
        await page.click('#zeigen');
        await state(page, 'last-attempt');
        await page.press('#pw', 'Enter');
        await page.waitForFunction(() => !document.getElementById('sperre').hidden);
        await state(page, 'locked');
      });
      await withPage({ stick: { max: 2, fails: 2 }, width, reducedMotion: 'reduce' }, async ({ page }) => {
        await page.waitForFunction(() => !document.getElementById('sperre').hidden);
        await state(page, 'erased');
      });
    });

    it(`upload, name question, refused seal and ended program at ${width} px`, async () => {
      await withPage({ stick: { files: [['bericht.txt', Buffer.from('alt')]] }, stdinSecret: true, proxy: true, width, reducedMotion: 'reduce' },
        async ({ page, prog, slow, w }) => {
          // Through the proxy an ended program shows as an empty answer or,
          // when the browser reuses a connection the proxy just closed, as a
          // socket that is gone: both say that nobody answered.
          for (const e of ['ERR_EMPTY_RESPONSE', 'ERR_SOCKET_NOT_CONNECTED', 'ERR_CONNECTION_RESET']) w.allow('/api/', e);
          await page.waitForSelector('#list table');
          slow.rate = 256 * 1024;
          await page.setInputFiles('#file', [
            { name: 'Präsentation Quartal 3.pdf', mimeType: 'application/pdf', buffer: Buffer.alloc(3 * 1024 * 1024, 3) },
            { name: 'Anhang.txt', mimeType: 'text/plain', buffer: Buffer.from('a') },
          ]);
          await page.waitForFunction(() => parseInt(document.getElementById('uplProz').textContent, 10) >= 20, null, { timeout: 20000 });
          slow.hold();
          await state(page, 'uploading');
          slow.rate = Infinity;
          slow.release();
          await page.waitForFunction(() => document.querySelectorAll('#list tbody tr').length === 3, null, { timeout: 20000 });
          await page.setInputFiles('#file', [{ name: 'bericht.txt', mimeType: 'text/plain', buffer: Buffer.from('neu') }]);
          await page.waitForSelector('#doppelt[open]');
          await state(page, 'name-question');
          await page.click('#doppelt button[data-wahl="ueberspringen"]');
          prog.stop('SIGKILL');
          await prog.exited;
          await page.click('#lockBtn');
          await page.waitForSelector('.versiegelt');
          await state(page, 'ended');
        });
      await withPage({ stdinSecret: true, query: '/?t=' + 'f'.repeat(64), width, reducedMotion: 'reduce' }, async ({ page, w }) => {
        w.allow('/api/', 401);
        await page.waitForFunction(() => !document.getElementById('filesView').hidden);
        await page.click('#lockBtn');
        await page.waitForFunction(() => document.getElementById('msg').textContent !== '');
        await state(page, 'seal-refused');
      });
    });
  }
});
