import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.io.PrintStream;
import java.lang.management.ManagementFactory;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.Properties;

/**
 * Stands in for a dedicated game server in tests and benchmarks. It prints its memory and -D options and its
 * working folder, listens on server-port of ./server.properties (0: a port the system picks, which the starting
 * line names), prints the readiness line after -Dfake.delay
 * milliseconds and then takes console commands one a line:
 *   stop, join N, leave N, chat N TEXT, crash, exit K, flood N, longline BYTES, badutf8, tail.
 * -Dfake.mode picks a misbehaviour: ignore-stop, no-stdin-read, child-holds-stdout, exit-on-start=K.
 * -Dfake.stop-delay (ms) and -Dfake.stop-code set how "stop" ends; -Dfake.crlf=true ends lines with CRLF.
 */
public final class FakeDedicatedServer {
  private static PrintStream out;
  private static String eol = "\n";

  private static void say(String line) {
    out.print("[12:00:00] [Server thread/INFO]: " + line + eol);
    out.flush();
  }

  public static void main(String[] args) throws Exception {
    out = new PrintStream(new java.io.FileOutputStream(java.io.FileDescriptor.out), false, "UTF-8");
    if (Boolean.getBoolean("fake.crlf")) eol = "\r\n";
    String mode = System.getProperty("fake.mode", "");
    for (String option : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
      if (option.startsWith("-Xm") || option.startsWith("-D")) out.print("option " + option + "\n");
    }
    out.print("args " + String.join(" ", args) + "\n");
    out.print("cwd " + Paths.get("").toAbsolutePath() + "\n");
    out.flush();
    if (mode.startsWith("exit-on-start=")) System.exit(Integer.parseInt(mode.substring(14)));

    Properties props = new Properties();
    Path file = Paths.get("server.properties");
    if (Files.exists(file)) {
      try (var reader = Files.newBufferedReader(file, StandardCharsets.ISO_8859_1)) {
        props.load(reader);
      }
    }
    int port = Integer.parseInt(props.getProperty("server-port", "25565").trim());
    ServerSocket socket = new ServerSocket();
    socket.bind(new InetSocketAddress("0.0.0.0", port));
    // Port 0 lets the system choose; the line names the port actually bound.
    say("Starting minecraft server on *:" + socket.getLocalPort());

    if (mode.equals("child-holds-stdout")) {
      // A descendant that keeps our output open long after we are gone.
      new ProcessBuilder("sleep", "30").redirectOutput(ProcessBuilder.Redirect.INHERIT).start();
    }
    Thread.sleep(Long.getLong("fake.delay", 0L));
    out.print("\u001b[32m[12:00:01] [Server thread/INFO]: Done (1.234s)! For help, type \"help\"\u001b[0m" + eol);
    out.flush();

    if (mode.equals("no-stdin-read")) {
      while (true) Thread.sleep(60_000);
    }
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    String line;
    while ((line = in.readLine()) != null) {
      String[] words = line.split(" ", 3);
      switch (words[0]) {
        case "stop":
          if (mode.equals("ignore-stop")) {
            say("Ignoring stop");
            break;
          }
          say("Stopping the server");
          Files.createDirectories(Paths.get("world"));
          Files.write(Paths.get("world", "saved.txt"), "saved\n".getBytes(StandardCharsets.UTF_8));
          Thread.sleep(Long.getLong("fake.stop-delay", 0L));
          socket.close();
          System.exit(Integer.getInteger("fake.stop-code", 0));
          break;
        case "join":
          say(words[1] + " joined the game");
          break;
        case "leave":
          say(words[1] + " left the game");
          break;
        case "chat":
          say("<" + words[1] + "> " + (words.length > 2 ? words[2] : ""));
          break;
        case "crash":
          out.print("java.lang.IllegalStateException: fake crash" + eol);
          out.flush();
          System.exit(1);
          break;
        case "exit":
          System.exit(Integer.parseInt(words[1]));
          break;
        case "flood": {
          long count = Long.parseLong(words[1]);
          char[] fill = new char[100 - 1];
          Arrays.fill(fill, 'x');
          String text = new String(fill) + "\n";
          for (long i = 0; i < count; i++) out.print(text);
          out.flush();
          say("flood done");
          break;
        }
        case "longline": {
          int bytes = Integer.parseInt(words[1]);
          byte[] data = new byte[bytes];
          Arrays.fill(data, (byte) 'y');
          out.write(data);
          out.print("\n");
          out.flush();
          say("longline done");
          break;
        }
        case "badutf8":
          out.write(new byte[] {'b', 'a', 'd', ' ', (byte) 0xff, (byte) 0xfe, ' ', 'e', 'n', 'd', '\n'});
          out.flush();
          break;
        case "tail":
          out.print("last words without a line feed");
          out.flush();
          System.exit(0);
          break;
        default:
          say("Unknown command: " + line);
      }
    }
    // Console closed: a real server keeps running; this one does too, until it is killed.
    while (true) Thread.sleep(60_000);
  }
}
