/*
 * Halvane starter rules: the EICAR test file and a few generic Linux
 * indicators. Each text string carries at least one \x escape so that this
 * file's own bytes never match its rules (scanning the rules folder stays
 * clean). Add your own *.yar files beside this one or in $HALVANE_RULES.
 */

rule EICAR_Test_File
{
    meta:
        description = "EICAR anti-malware test file"
        author = "Halvane"
    strings:
        $eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
    condition:
        $eicar at 0
}

rule Linux_Reverse_Shell_Dev_Tcp
{
    meta:
        description = "Shell redirected through a /dev/tcp or /dev/udp socket"
        author = "Halvane"
    strings:
        $tcp = "\x2fdev/tcp/"
        $udp = "\x2fdev/udp/"
        $redirect1 = "0>&\x31"
        $redirect2 = "0<&\x31"
        $redirect3 = ">&\x20/dev/"
        $redirect4 = "<>\x2fdev/"
        $interactive = "sh -\x69"
    condition:
        ($tcp or $udp) and (any of ($redirect*) or $interactive)
}

rule Linux_Reverse_Shell_Netcat
{
    meta:
        description = "Netcat or socat handing a shell to a remote peer"
        author = "Halvane"
    strings:
        $nc_exec1 = "nc -e \x2fbin/"
        $nc_exec2 = "nc -c \x2fbin/"
        $nc_exec3 = "ncat -e \x2fbin/"
        $nc_exec4 = "ncat --exec \x2fbin/"
        $nc_exec5 = "nc.traditional -e \x2f"
        $socat1 = "socat exec:\x27bash" nocase
        $socat2 = "socat exec:\x27/bin/" nocase
        $fifo = "mkfifo \x2f"
        $fifo_shell = "sh -i 2>&\x31|nc "
    condition:
        any of ($nc_exec*) or any of ($socat*) or ($fifo and $fifo_shell)
}

rule Linux_Reverse_Shell_Interpreter
{
    meta:
        description = "Python or Perl one-liner connecting a shell to a socket"
        author = "Halvane"
    strings:
        $py_socket = "socket.socket\x28"
        $py_dup = "os.dup2\x28"
        $py_pty = "pty.spawn\x28"
        $py_call = "subprocess.call([\x22/bin/"
        $pl_socket = "use Socket\x3b"
        $pl_open = "open(STDIN,\x22>&"
        $pl_exec = "exec(\x22/bin/sh"
    condition:
        ($py_socket and ($py_dup or $py_pty) and ($py_pty or $py_call))
        or ($pl_socket and $pl_open and $pl_exec)
}

rule Linux_Miner_Stratum
{
    meta:
        description = "Cryptocurrency miner speaking the stratum pool protocol"
        author = "Halvane"
    strings:
        $url1 = "stratum+tcp:\x2f/" nocase
        $url2 = "stratum+ssl:\x2f/" nocase
        $url3 = "stratum2+tcp:\x2f/" nocase
        $url4 = "stratum+tls:\x2f/" nocase
        $method1 = "mining.subscrib\x65"
        $method2 = "mining.authoriz\x65"
        $method3 = "mining.submi\x74"
    condition:
        any of ($url*) or 2 of ($method*)
}

rule Linux_Miner_Pool_Config
{
    meta:
        description = "Known Monero mining pool or XMRig miner configuration"
        author = "Halvane"
    strings:
        $pool1 = "pool.supportxm\x72.com" nocase
        $pool2 = "pool.minexm\x72.com" nocase
        $pool3 = "xmrpool\x2eeu" nocase
        $pool4 = "moneroocean\x2estream" nocase
        $pool5 = "c3pool\x2ecom" nocase
        $pool6 = "pool.hashvault\x2epro" nocase
        $pool7 = "xmr.nanopool\x2eorg" nocase
        $xmrig1 = "\x22donate-level\x22"
        $xmrig2 = "--donate-level\x3d"
        $xmrig3 = "\x22randomx\x22"
        $xmrig4 = "rx/\x30"
    condition:
        any of ($pool*) or (($xmrig1 or $xmrig2) and ($xmrig3 or $xmrig4))
}

rule Webshell_PHP_Request_Eval
{
    meta:
        description = "PHP web shell running code or commands taken from the request"
        author = "Halvane"
    strings:
        $php = "<?\x70hp" nocase
        $eval = /(eval|assert)\s*\(\s*\$_(GET|POST|REQUEST|COOKIE)\s*\[/ nocase
        $decode = /eval\s*\(\s*(base64_decode|gzinflate|str_rot13)\s*\(\s*\$_(GET|POST|REQUEST|COOKIE)/ nocase
        $command = /(system|passthru|shell_exec|popen|proc_open)\s*\(\s*\$_(GET|POST|REQUEST|COOKIE)\s*\[/ nocase
    condition:
        $php and ($eval or $decode or $command)
}

rule Webshell_JSP_Runtime_Exec
{
    meta:
        description = "JSP web shell running a command taken from the request"
        author = "Halvane"
    strings:
        $exec = /Runtime\.getRuntime\(\)\.exec\(\s*request\.getParameter\(/
    condition:
        $exec
}

rule Webshell_Known_Family
{
    meta:
        description = "Marker of a well-known web shell family (c99, r57, b374k, WSO)"
        author = "Halvane"
    strings:
        $c99 = "c99she\x6cl" nocase
        $r57 = "r57she\x6cl" nocase
        $b374k = "b374\x6b" nocase
        $wso1 = "FilesMa\x6e"
        $wso2 = "WSO \x32"
        $php = "<?\x70hp" nocase
    condition:
        $php and any of ($c99, $r57, $b374k, $wso1, $wso2)
}
