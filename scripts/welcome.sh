# Sourced by scripts/run.sh after scripts/services.sh (it reads prog, mail_root,
# demo_maildir and rspamd_port from there): writes the demo files below the machine root (the EICAR
# anti-virus test file, and a message with it attached for the store road alone) and
# prints what runs, where to send mail (the swaks lines of the first three messages),
# where it lands and how to stop. The SMTP address printed is the one virtual server 1
# is configured with.
# A demo message for the store road: the EICAR anti-virus test file attached.
demo="$TVG_ROOT/demo"
mkdir -p "$demo"
printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >"$demo/eicar.com"
cat >"$demo/eicar.eml" <<EOF
From: sender@example.test
To: demo@example.test
Subject: EICAR test attachment
Date: $(date -R)
Message-ID: <$(date +%s).eicar@example.test>
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="tvg-demo"

--tvg-demo
Content-Type: text/plain; charset=us-ascii

The attachment is the EICAR anti-virus test file.
--tvg-demo
Content-Type: application/octet-stream; name="eicar.com"
Content-Disposition: attachment; filename="eicar.com"
Content-Transfer-Encoding: base64

$(base64 -w 76 "$demo/eicar.com")
--tvg-demo--
EOF

registered() { "$prog/tvgsc" query "$1" >/dev/null 2>&1; }
env_prefix="TVG_ROOT=\"$TVG_ROOT\""
cat <<EOF

Machine root: $TVG_ROOT
Starting under the service supervisor (tvgsc run-all), each started again after a crash:
  QTVG4E        the service: configuration, scanner and engines, backup, notifier,
                tasks, reports, statistics
  TVGStoreHost  scans every message that arrives in a mailbox below
                $mail_root
EOF
registered TVGRspamd && echo "  TVGRspamd     rspamd, the anti-spam engine, on 127.0.0.1:$rspamd_port"
if registered TVGSmtpHost; then
  vs='HKLM\Software\Microsoft\SMTPSVC\VirtualServers\1'
  smtp_host=$("$prog/tvgreg" get "$vs" BindAddress 2>/dev/null | sed -n 's/^sz://p')
  smtp_port=$("$prog/tvgreg" get "$vs" Port 2>/dev/null | sed -n 's/^dword:\([0-9]*\).*/\1/p')
  smtp_host=${smtp_host:-127.0.0.1}
  smtp_port=${smtp_port:-25}
  echo "  TVGSmtpHost   the SMTP host with the spam filter, on $smtp_host:$smtp_port"
  cat <<EOF

Send mail to demo@example.test at $smtp_host:$smtp_port, e.g. with swaks:
  swaks --server $smtp_host:$smtp_port --to demo@example.test --from sender@example.test \\
    --header 'Subject: hello' --body 'A clean message.'
  swaks --server $smtp_host:$smtp_port --to demo@example.test --from sender@example.test \\
    --header 'Subject: EICAR test attachment' --attach-name eicar.com --attach @$demo/eicar.com
  swaks --server $smtp_host:$smtp_port --to demo@example.test --from sender@example.test \\
    --header 'Subject: GTUBE' \\
    --body 'XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X'
EOF
else
  cat <<EOF

There is no SMTP host yet: deliver a message into the demo Maildir the way the SMTP
host does (written in tmp/, then renamed into unscanned/), e.g. the demo message with
the EICAR test file attached:
  n=\$(date +%s%N).demo; cp "$demo/eicar.eml" "$demo_maildir/tmp/\$n" && mv "$demo_maildir/tmp/\$n" "$demo_maildir/unscanned/\$n"
EOF
fi
cat <<EOF

Mail lands in $demo_maildir/unscanned/, which IMAP clients do not see, and
the store host moves it into new/ once scanned (an infected attachment replaced by a
notice text, the original in the backup storage); spam goes the same way through
$demo_maildir/.Junk/. A blocked message, or one that cannot be
scanned (too large, too many parts), goes to $mail_root/quarantine/
instead, and the mailbox gets a notice saying so.
Each service's output: $TVG_ROOT/svc/<name>.out; the event log:
  $env_prefix "$prog/tvgevents"
State of a service: $env_prefix "$prog/tvgsc" query QTVG4E
Stop everything: Ctrl-C here.

EOF
# The administration console: a program of its own that prints the address of its page
# (loopback, with the run's secret in it) once its snap-in TVGAdmin is registered.
snapin='HKLM\Software\Microsoft\MMC\Snapins\{7E3C5CDE-1A1A-478A-9525-A9974EABB5B5}'
if [[ -x "$prog/tvgconsole" ]] && "$prog/tvgreg" get "$snapin" NameString >/dev/null 2>&1; then
  cat <<EOF
Open the administration console on its root (a second shell; it prints the address to
open in a browser on this computer, and keeps its servers in the console file):
  $env_prefix "$prog/tvgconsole" --file "$TVG_ROOT/console.tvgc"

EOF
fi
