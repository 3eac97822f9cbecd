// The recipient's page in a real browser against the real strovo-unlock.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const {
  PASSWORD, launchBrowser, makeStick, startUnlock, watch, reportViolations, shotPath,
} = require('./harness');

const CSP = "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'";
const RO_TEXT = 'strovo: dieser Container ist schreibgeschützt';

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
async function withPage({ stick = {}, stdinSecret, query = true, width = 1280, reducedMotion } = {}, body) {
  const s = makeStick(stick);
  let prog;
  let page;
  try {
    prog = await startUnlock(s.container, { stdinSecret: stdinSecret === true ? s.password : stdinSecret });
    page = await browser.context.newPage();
    await page.setViewportSize({ width, height: 860 });
    if (reducedMotion) await page.emulateMedia({ reducedMotion });
    await reportViolations(page);
    const w = watch(page, prog.origin);
    await page.goto(query ? prog.url : prog.origin + '/');
    await page.waitForFunction(() => document.getElementById('uuid').textContent !== '');
    await body({ stick: s, prog, page, w });
    w.check();
  } finally {
    if (page) await page.close();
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
      assert.equal(await text(page, 'h2'), 'Inhalt');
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
        'Dieser Stick gehört Anna <Admin>. Fund bitte an <IT> melden & zurückgeben. ' +
        'Zugriffe auf das hinterlegte Passwort werden protokolliert.');
      assert.equal(await text(page, '#ownerBox b'), 'Anna <Admin>');
      assert.equal(await page.$$eval('#ownerBox *', (es) => es.length), 1);
      assert.equal(await page.$$eval('img', (es) => es.length), 1);
      assert.equal(await text(page, 'footer b'), 'Trelk\u00a0Vault');
    });
  });

  it('shows only the notice when there is no owner', async () => {
    await withPage({ stick: { hinweis: { notice: 'Bitte <sorgsam> behandeln.' } } }, async ({ page }) => {
      assert.equal(await text(page, '#ownerBox'),
        'Bitte <sorgsam> behandeln. Zugriffe auf das hinterlegte Passwort werden protokolliert.');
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
      assert.deepEqual(r.map((c) => [c[0], c[1], c[3]]), [
        ['a.bin', '1023 B', 'Entfernen'],
        ['b.bin', '1.0 KB', 'Entfernen'],
        ['c.bin', '1.0 MB', 'Entfernen'],
        ['Bericht & Plan <neu>.txt', '1 B', 'Entfernen'],
      ]);
      for (const c of r) assert.ok(today().includes(c[2]), `date ${c[2]}`);
      assert.deepEqual(await page.$$eval('#list th', (ths) => ths.map((t) => t.textContent)),
        ['Name', 'Größe', 'Geändert', '']);
      assert.equal(await page.$$eval('#list td a', (as) => as.length), 4);

      const ids = (await (await fetch(prog.origin + '/api/files', { headers: { 'X-TK-Token': prog.token } })).json())
        .map((e) => e.id);
      const links = await page.$$eval('#list a.dl', (as) => as.map((a) => [a.getAttribute('href'), a.hasAttribute('download')]));
      assert.deepEqual(links, ids.map((id) => [`/api/file/${id}?t=${prog.token}`, true]));
      const dels = await page.$$eval('#list button.del', (bs) => bs.map((b) => [b.dataset.id, b.title]));
      assert.deepEqual(dels, ids.map((id) => [id, 'Entfernen']));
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

  it('uploads three dropped files one after another, the bar at 0, 1/3 and 2/3', async () => {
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
      assert.deepEqual(bar.map(([v, shown]) => [Math.round(v * 3), shown]), [[0, true], [1, true], [2, true]]);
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
      const [again] = await Promise.all([page.waitForEvent('filechooser'), page.click('#dropzone')]);
      await again.setFiles([file]);
      await page.waitForFunction(() => document.querySelectorAll('#list tbody tr').length === 2);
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
      assert.deepEqual(questions, [
        ['confirm', 'Diese Datei aus dem Container entfernen?'],
        ['confirm', 'Diese Datei aus dem Container entfernen?'],
      ]);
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
        assert.deepEqual((await rows(page)).map((r) => [r[0], r[3]]), [['Handbuch.pdf', '']]);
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

describe('after the program has ended', () => {
  it('shows the browser\'s own error for a request in the unlock view', async () => {
    await withPage({}, async ({ page, prog, w }) => {
      w.allow('/api/', 'ERR_CONNECTION_REFUSED'); // the unlock, then the count's refresh
      const r = await fetch(prog.origin + '/api/lock', { method: 'POST', headers: { 'X-TK-Token': prog.token } });
      assert.equal(r.status, 200);
      assert.equal((await prog.exited).code, 0);
      await page.fill('#pw', PASSWORD);
      await page.click('#unlockBtn');
      await page.waitForFunction(() => document.getElementById('msg').textContent !== 'Schlüssel wird abgeleitet …');
      assert.equal(await text(page, '#msg'), 'Failed to fetch');
      assert.ok(await page.isEnabled('#unlockBtn'));
      assert.ok(await visible(page, '#lockView'));
    });
  });
});

describe('screenshots', () => {
  const hinweis = {
    brand: 'ACME Logistik GmbH',
    logo: 'logo.png',
    notice: 'Bei Fund bitte an die IT-Abteilung zurückgeben.',
    owner: 'Anna Muster',
  };
  const files = [
    ['Angebot 2025 (final).pdf', Buffer.alloc(1048576 * 2 + 314572, 7)],
    ['Übersicht & Kennzahlen.xlsx', Buffer.alloc(48213, 1)],
    ['Protokoll_Sitzung_März_Geschäftsleitung_Entwurf_v3.docx', Buffer.alloc(1023, 2)],
  ];

  for (const width of [1280, 390]) {
    it(`sealed, unlocked, read-only and sealed screen at ${width} px`, async () => {
      await withPage({ stick: { hinweis, logo: logoPng, files, max: 10, fails: 1 }, width, reducedMotion: 'reduce' },
        async ({ page }) => {
          await page.waitForFunction(() => !document.getElementById('logo').hidden);
          await page.screenshot({ path: shotPath(`sealed-${width}.png`), fullPage: true });
          await unlockOnPage(page);
          await page.waitForSelector('#list table');
          await page.screenshot({ path: shotPath(`unlocked-${width}.png`), fullPage: true });
          await page.click('#lockBtn');
          await page.waitForSelector('.versiegelt');
          await page.screenshot({ path: shotPath(`sealed-screen-${width}.png`), fullPage: true });
        });
      await withPage({ stick: { files, readonly: true }, stdinSecret: true, width, reducedMotion: 'reduce' },
        async ({ page }) => {
          await page.waitForSelector('#list table');
          await page.screenshot({ path: shotPath(`read-only-${width}.png`), fullPage: true });
        });
    });
  }
});
