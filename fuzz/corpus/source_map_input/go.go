package main

func main() {
}

type A struct{}
