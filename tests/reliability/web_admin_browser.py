#!/usr/bin/python3
"""The web administration in headless Chromium through WebDriver (chromedriver and
python3-selenium), run by web_admin_browser_test.cpp against a server it prepared.

Chromium trusts the test's own certificate authority through an NSS trust store in a
home folder of this run's own: no certificate error is ignored. Two small HTTPS servers
of the script's own play the attacker: one at 127.0.0.1 on another port (the same site
as the listener), reached also as localhost (another site). Every step prints a line;
the first failure ends the run with exit code 1."""

import argparse
import http.server
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import traceback
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

REFUSED_FORGERY = "did not come from this site's own pages"


class Failure(Exception):
    pass


def check(condition, what, where=""):
    """`where`: the page the browser shows, told only when the check fails."""
    if not condition:
        raise Failure(what + where)
    print("ok:", what, flush=True)


class AttackerPages(http.server.BaseHTTPRequestHandler):
    """Pages of another origin: a form that posts itself to the listener, and a page
    that puts the listener in a frame."""

    listener = ""

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/forge":
            fields = "".join(
                '<input type="hidden" name="%s" value="%s">' % (name, query.get(name, ""))
                for name in ("token", "csrf"))
            body = ('<!DOCTYPE html><html><body><form method="post" action="%s/leases/free">%s'
                    '</form><script>document.forms[0].submit();</script></body></html>'
                    % (self.listener, fields))
        elif url.path == "/frame":
            body = ('<!DOCTYPE html><html><body><h1>Framing page</h1>'
                    '<iframe id="framed" src="%s/leases" width="800" height="400"></iframe>'
                    '</body></html>' % self.listener)
        else:
            self.send_error(404)
            return
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def start_attacker(listener, cert, key):
    AttackerPages.listener = listener
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AttackerPages)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def trust_store(home, ca):
    nssdb = os.path.join(home, ".pki", "nssdb")
    os.makedirs(nssdb)
    subprocess.run(["certutil", "-d", "sql:" + nssdb, "-N", "--empty-password"], check=True)
    subprocess.run(["certutil", "-d", "sql:" + nssdb, "-A", "-t", "C,,", "-n", "VORN test CA",
                    "-i", ca], check=True)


class Run:
    def __init__(self, args, driver):
        self.args = args
        self.driver = driver
        self.base = args.admin_url

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(self.args.screenshots, name + ".png"))

    def open(self, path):
        self.driver.get(self.base + path)
        return self.driver.page_source

    def text(self):
        return self.driver.find_element(By.TAG_NAME, "body").text

    def submit(self, button):
        """Clicks a form's button and waits for the page the form leads to."""
        old = self.driver.find_element(By.TAG_NAME, "html")
        button.click()
        WebDriverWait(self.driver, 20).until(lambda d: not self._same(old))

    def _same(self, element):
        try:
            element.tag_name
            return True
        except Exception:
            return False

    def where(self):
        return " (at %s: %s)" % (self.driver.current_url, self.text()[:300])

    def client(self, token, login):
        """vorn-client acquire: 0 when granted, 75 when every token is lent."""
        return subprocess.run(
            [self.args.vorn_client, "acquire", "--server", self.args.token_server, "--token-id",
             token, "--login", login, "--computer", "PC7", "--app-version", "6.0"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30).returncode

    def sign_in(self, name, password):
        self.open("/signin")
        self.driver.find_element(By.ID, "name").send_keys(name)
        self.driver.find_element(By.ID, "password").send_keys(password)
        self.submit(self.driver.find_element(By.CSS_SELECTOR, "#signin button"))
        check(self.driver.current_url == self.base + "/", name + " signs in to the overview", self.where())

    def sign_out(self):
        self.open("/")
        self.submit(self.driver.find_element(By.CSS_SELECTOR, "form.signout button"))
        check(self.driver.current_url.endswith("/signin"), "signing out leads to the sign-in page")
        self.open("/leases")
        check(self.driver.current_url.endswith("/signin"), "after signing out, a page needs a sign-in")

    def nav(self):
        return [a.text for a in self.driver.find_elements(By.CSS_SELECTOR, "header nav a")]

    def token_still_held(self, why):
        check(self.client("B2C3D4E5", "bob") == 75, "the token is still held after " + why)


def steps(run, attacker_port):
    check(run.client("A1B2C3D4", "ann") == 0, "ann's client gets the pool's one token")
    run.open("/signin")
    run.shot("sign-in")

    # A viewer sees, and may do nothing else.
    run.sign_in("vera", "viewer password")
    check(run.nav() == ["Overview", "Leases"], "a viewer's navigation has no settings or accounts")
    run.open("/leases")
    check("A1B2C3D4" in run.text() and "ann" in run.text(), "a viewer sees ann's lease")
    check(not run.driver.find_elements(By.LINK_TEXT, "Free"), "a viewer has no Free button")
    run.open("/leases/free?token=A1B2C3D4")
    check("needs the operator" in run.text(), "a viewer is refused freeing a token")
    run.sign_out()

    # An operator frees a token, after every forged attempt was refused.
    run.sign_in("olga", "operator password")
    run.open("/settings")
    check("need the admin role" in run.text(), "an operator is refused the settings")
    run.open("/leases")
    run.shot("leases")
    run.submit(run.driver.find_element(By.LINK_TEXT, "Free"))
    check("Free the token" in run.text(), "Free asks to confirm first")
    run.shot("confirm-free")
    csrf = run.driver.find_element(By.CSS_SELECTOR, "form[action='/leases/free'] input[name=csrf]") \
        .get_attribute("value")

    # The confirming form's own token (the sign-out form in the header has one too).
    run.driver.execute_script(
        "document.getElementById('confirm-free').form.querySelector('input[name=csrf]').remove()")
    run.submit(run.driver.find_element(By.ID, "confirm-free"))
    check(REFUSED_FORGERY in run.text(), "a request without its anti-forgery token is refused", run.where())
    run.shot("refused-forgery")
    run.token_still_held("a request without its token")

    query = urllib.parse.urlencode({"token": "A1B2C3D4", "csrf": csrf})
    for name, origin in (("a same-site page on another port", "https://127.0.0.1:%d" % attacker_port),
                         ("a cross-site page (localhost)", "https://localhost:%d" % attacker_port)):
        run.driver.get(origin + "/forge?" + query)
        # The page posts its form as soon as it loads.
        WebDriverWait(run.driver, 20).until(lambda d: d.current_url.startswith(run.base))
        check(REFUSED_FORGERY in run.text() or "session has ended" in run.text(),
              "a form posted from " + name + " is refused, though it carries the token", run.where())
        run.token_still_held("a form from " + name)

    run.driver.get("https://127.0.0.1:%d/frame" % attacker_port)
    frame = run.driver.find_element(By.ID, "framed")
    run.driver.switch_to.frame(frame)
    framed = run.driver.find_element(By.TAG_NAME, "body").text
    run.driver.switch_to.default_content()
    check("A1B2C3D4" not in framed and "Leases" not in framed, "the listener's page is not shown in a frame")

    run.open("/leases/free?token=A1B2C3D4")
    run.submit(run.driver.find_element(By.ID, "confirm-free"))
    check("Token A1B2C3D4 freed" in run.text(), "the operator frees ann's token", run.where())
    check(run.client("B2C3D4E5", "bob") == 0, "the next grant gets the freed token")
    run.sign_out()

    # An admin sees everything and changes the pool.
    run.sign_in("adam", "admin password")
    check(run.nav() == ["Overview", "Leases", "Settings", "Accounts"], "an admin's navigation has every page")
    run.shot("overview")
    run.open("/settings")
    value = run.driver.find_element(By.ID, "value-pool")
    value.clear()
    value.send_keys("2")
    run.submit(run.driver.find_element(By.CSS_SELECTOR, "#set-pool button"))
    check("Pool size set to 2." in run.text(), "an admin grows the pool with vornctl's message")
    run.shot("settings")
    check(run.client("C3D4E5F6", "carl") == 0, "the grown pool lends its new token")
    run.open("/accounts")
    check("vera" in run.text() and "olga" in run.text(), "an admin sees the accounts")
    run.shot("accounts")
    run.sign_out()


def main():
    parser = argparse.ArgumentParser()
    for name in ("admin-url", "token-server", "ca", "server-cert", "server-key", "vorn-client",
                 "screenshots"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    home = tempfile.mkdtemp(prefix="vorn-browser-")
    try:
        trust_store(home, args.ca)
        attacker = start_attacker(args.admin_url, args.server_cert, args.server_key)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1200,900",
                         "--user-data-dir=" + os.path.join(home, "profile"), "--no-first-run",
                         "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--disable-dev-shm-usage"):
            options.add_argument(argument)
        service = Service("/usr/bin/chromedriver", env=dict(os.environ, HOME=home))
        driver = webdriver.Chrome(service=service, options=options)
        driver.set_page_load_timeout(30)
        try:
            steps(Run(args, driver), attacker.server_address[1])
        finally:
            driver.quit()
            attacker.shutdown()
    except Failure as failure:
        print("FAILED:", failure, flush=True)
        return 1
    except Exception:  # a step that could not be taken: say where
        traceback.print_exc(file=sys.stdout)
        return 1
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
