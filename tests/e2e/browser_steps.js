// Drives Debian's chromium through the device's demo pages with playwright-core and prints
// what it saw as one JSON line. Arguments: base URL, chromium path, user data directory,
// screenshot directory, a file to upload.
'use strict';

const { chromium } = require('playwright-core');

async function main() {
  const [base, executablePath, userDataDir, shots, uploadFile] = process.argv.slice(2);
  const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', '--disable-quic'];
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    args,
    chromiumSandbox: process.getuid() !== 0,
    viewport: { width: 1000, height: 720 },
  });
  const page = context.pages()[0] || await context.newPage();
  const out = {};
  try {
    await page.goto(`${base}/0Menu.htm`);
    out.menuTitle = await page.title();
    out.menuHeader = await page.textContent('header');
    out.menuRows = await page.$$eval('main table tr', rows => rows.map(r => r.innerText));

    await page.goto(`${base}/7Lan.htm`);
    out.lanIp = await page.inputValue('input[name=Ii]');
    out.lanDuplex = await page.isChecked('input[name=E][value=D]');
    out.lanAuto = await page.isChecked('input[name=E][value=A]');
    out.lanValidateDisabled = await page.isDisabled('button[name=em]');
    await page.screenshot({ path: `${shots}/lan.png`, fullPage: true });

    // A form that changes a setting: the device name, stored at once.
    await page.goto(`${base}/CName.htm`);
    await page.fill('input[name=N]', 'Browser lab');
    await Promise.all([page.waitForURL(/CName\.htm\?N=/), page.click('form:has(input[name=N]) button')]);
    out.nameAfterSave = await page.inputValue('input[name=N]');
    await page.goto(`${base}/0Menu.htm`);
    out.menuHeaderAfter = await page.textContent('header');
    await page.screenshot({ path: `${shots}/menu.png`, fullPage: true });

    // A file upload from the browser's own multipart form.
    await page.goto(`${base}/DLoad.htm`);
    const form = page.locator('form[action="/kD.htm"]');
    await form.locator('input[type=file]').setInputFiles(uploadFile);
    await Promise.all([page.waitForNavigation(), form.locator('button').click()]);
    out.uploadReplyTitle = await page.title();
    await page.goto(`${base}/k.htm`);
    out.uploadedText = await page.textContent('#uploaded');
  } finally {
    await context.close();
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

main().catch(err => {
  process.stderr.write(String(err && err.stack || err) + '\n');
  process.exit(1);
});
