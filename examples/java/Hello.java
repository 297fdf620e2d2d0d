public class Hello {
  public static void main(String[] args) {
    System.out.println("hello from the example (Java)");
  }
}
