/* vfork: the real vfork (TOLMARIX_USING_VFORK) or fork, by a tail jump.
   No frame of ours may be live when the child returns into its caller: the
   child and the parent share this stack until the child execs. With the
   marker it is the C library's vfork when that was looked up (a test does),
   else the kernel's, entered as the C library does it: the return address
   is held in a register across the system call, since the child may
   overwrite the stack slot before the parent runs again. Looking the
   function up would cost every process start more than the rest of it. */
	.text
	.globl	vfork
	.type	vfork, @function
vfork:
	.cfi_startproc
	cmpl	$0, using_vfork(%rip)
	je	1f
	cmpq	$0, orig_vfork(%rip)
	je	2f
	jmp	*orig_vfork(%rip)
2:
	popq	%rdi
	.cfi_adjust_cfa_offset -8
	.cfi_register %rip, %rdi
	movl	$58, %eax		/* SYS_vfork */
	syscall
	pushq	%rdi
	.cfi_adjust_cfa_offset 8
	.cfi_rel_offset %rip, 0
	cmpl	$-4095, %eax
	jae	3f
	ret
3:
	/* -errno: errno is set and -1 returned by a C function reached by a
	   tail jump, which returns to our caller. */
	movl	%eax, %edi
	jmp	capture_vfork_failed
1:
	jmp	fork@PLT
	.cfi_endproc
	.size	vfork, .-vfork
	.section .note.GNU-stack,"",@progbits
